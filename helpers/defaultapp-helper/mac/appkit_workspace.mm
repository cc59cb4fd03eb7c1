// The macOS workspace: the shared workspace of AppKit answers every question, a bundle gives an
// application's identifier, and uniform types stand for content types.
#import <AppKit/AppKit.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>
#include <objc/message.h>

#include <chrono>
#include <memory>

#include "helpers/defaultapp-helper/mac/appkit_workspace.h"

#include "helpers/defaultapp-helper/defaultapp.h"

namespace helpers::defaultapp_helper::mac {

namespace {

constexpr NSInteger kIconPixels = 64;
constexpr CGFloat kIconPoints = 64;
// The system's status of a parameter it cannot take (paramErr).
constexpr int64_t kParameterError = -50;

std::string text(NSString* s) {
  const char* utf8 = s.UTF8String;
  return utf8 ? std::string(utf8) : std::string();
}

NSString* nsText(const std::string& s) {
  NSString* out = [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
  return out ?: @"";
}

// errorOf copies an error and the errors underneath it, as deep as the details go.
SystemError errorOf(NSError* error, size_t depth = 1) {
  SystemError out{
      .domain = text(error.domain), .code = error.code, .description = text(error.localizedDescription)};
  if (NSString* reason = error.localizedFailureReason) out.failureReason = text(reason);
  id underlying = error.userInfo[NSUnderlyingErrorKey];
  if (depth < kMaxErrorDetails && [underlying isKindOfClass:[NSError class]]) {
    out.underlying = std::make_shared<SystemError>(errorOf(underlying, depth + 1));
  }
  return out;
}

std::optional<std::string> bundleIdAt(NSURL* url) {
  NSBundle* bundle = [[NSBundle alloc] initWithURL:url];
  NSString* identifier = bundle.bundleIdentifier;
  if (identifier.length == 0) return std::nullopt;
  return text(identifier);
}

class AppKitWorkspace final : public Workspace {
 public:
  std::optional<std::vector<ApplicationRef>> ApplicationsToOpen(const std::string& path) override {
    @autoreleasepool {
      NSWorkspace* ws = NSWorkspace.sharedWorkspace;
      // Looked up by name: systems without it have no listing.
      SEL listing = NSSelectorFromString(@"URLsForApplicationsToOpenURL:");
      if (![ws respondsToSelector:listing]) return std::nullopt;
      NSURL* file = [NSURL fileURLWithPath:nsText(path)];
      id found = reinterpret_cast<id (*)(id, SEL, NSURL*)>(objc_msgSend)(ws, listing, file);
      std::vector<ApplicationRef> apps;
      if (![found isKindOfClass:[NSArray class]]) return apps;
      NSArray* list = found;
      for (id item in list) {
        if (![item isKindOfClass:[NSURL class]]) continue;
        NSURL* url = item;
        NSString* appPath = url.URLByStandardizingPath.path;
        if (![appPath hasSuffix:@".app"]) continue;
        apps.push_back({.path = text(appPath), .bundleId = bundleIdAt(url).value_or("")});
      }
      return apps;
    }
  }

  std::string DisplayName(const std::string& appPath) override {
    @autoreleasepool {
      return text([NSFileManager.defaultManager displayNameAtPath:nsText(appPath)]);
    }
  }

  std::optional<std::string> PngBase64Icon(const std::string& appPath) override {
    @autoreleasepool {
      NSImage* icon = [NSWorkspace.sharedWorkspace iconForFile:nsText(appPath)];
      NSBitmapImageRep* bitmap = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                         pixelsWide:kIconPixels
                                                                         pixelsHigh:kIconPixels
                                                                      bitsPerSample:8
                                                                    samplesPerPixel:4
                                                                           hasAlpha:YES
                                                                           isPlanar:NO
                                                                     colorSpaceName:NSDeviceRGBColorSpace
                                                                        bytesPerRow:0
                                                                       bitsPerPixel:0];
      if (!bitmap) return std::nullopt;
      bitmap.size = NSMakeSize(kIconPoints, kIconPoints);
      [NSGraphicsContext saveGraphicsState];
      NSGraphicsContext.currentContext = [NSGraphicsContext graphicsContextWithBitmapImageRep:bitmap];
      [icon drawInRect:NSMakeRect(0, 0, kIconPoints, kIconPoints)
              fromRect:NSZeroRect
             operation:NSCompositingOperationSourceOver
              fraction:1.0];
      [NSGraphicsContext restoreGraphicsState];
      NSData* png = [bitmap representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
      if (!png) return std::nullopt;
      return text([png base64EncodedStringWithOptions:0]);
    }
  }

  std::optional<std::string> ContentType(std::string_view extension) override {
    @autoreleasepool {
      UTType* type = [UTType typeWithFilenameExtension:nsText(std::string(extension))
                                      conformingToType:UTTypeData];
      if (!type) return std::nullopt;
      return text(type.identifier);
    }
  }

  std::optional<std::string> DefaultHandler(const std::string& contentType) override {
    @autoreleasepool {
      UTType* type = [UTType typeWithIdentifier:nsText(contentType)];
      if (!type) return std::nullopt;
      NSURL* url = [NSWorkspace.sharedWorkspace URLForApplicationToOpenContentType:type];
      if (!url) return std::nullopt;
      return bundleIdAt(url);
    }
  }

  std::optional<ApplicationRef> ApplicationFor(const std::string& bundleId) override {
    @autoreleasepool {
      NSURL* url = [NSWorkspace.sharedWorkspace URLForApplicationWithBundleIdentifier:nsText(bundleId)];
      if (!url) return std::nullopt;
      return ApplicationRef{.path = text(url.path), .bundleId = bundleId};
    }
  }

  void SetDefaultApplication(const ApplicationRef& app, const std::string& contentType,
                             std::function<void(std::optional<SystemError>)> done) override {
    @autoreleasepool {
      UTType* type = [UTType typeWithIdentifier:nsText(contentType)];
      if (!type) {
        done(SystemError{.domain = text(NSOSStatusErrorDomain),
                         .code = kParameterError,
                         .description = "No such content type"});
        return;
      }
      [NSWorkspace.sharedWorkspace setDefaultApplicationAtURL:[NSURL fileURLWithPath:nsText(app.path)]
                                            toOpenContentType:type
                                            completionHandler:^(NSError* error) {
                                              if (error) {
                                                done(errorOf(error));
                                              } else {
                                                done(std::nullopt);
                                              }
                                            }];
    }
  }

  void RunLoopStep(base::Duration most) override {
    @autoreleasepool {
      const double seconds = std::chrono::duration<double>(most).count();
      [NSRunLoop.currentRunLoop runMode:NSDefaultRunLoopMode
                             beforeDate:[NSDate dateWithTimeIntervalSinceNow:seconds]];
    }
  }

  base::Duration Uptime() override {
    return std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(NSProcessInfo.processInfo.systemUptime));
  }
};

}  // namespace

std::unique_ptr<Workspace> NewSystemWorkspace() { return std::make_unique<AppKitWorkspace>(); }

}  // namespace helpers::defaultapp_helper::mac
