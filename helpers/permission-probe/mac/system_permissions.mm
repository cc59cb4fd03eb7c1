// The macOS permissions: EventKit for calendars and reminders, AppKit to find and start Notes, and
// the Apple Event Manager for the permission to send it events.
#import <AppKit/AppKit.h>
#import <CoreServices/CoreServices.h>
#import <EventKit/EventKit.h>

#include <chrono>
#include <memory>

#include "helpers/permission-probe/mac/system_permissions.h"

namespace helpers::permission_probe::mac {

namespace {

NSString* nsText(std::string_view s) {
  NSString* out = [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
  return out ?: @"";
}

EKEntityType entityOf(EntityType type) {
  return type == EntityType::Event ? EKEntityTypeEvent : EKEntityTypeReminder;
}

class SystemPermissions final : public Permissions {
 public:
  int64_t AuthorizationStatus(EntityType type) override {
    return static_cast<int64_t>([EKEventStore authorizationStatusForEntityType:entityOf(type)]);
  }

  bool IsAtLeastMacOS14() override {
    if (@available(macOS 14.0, *)) return true;
    return false;
  }

  void RequestAccess(EntityType type, bool fullAccess, std::function<void()> done) override {
    // The store lives as long as this object, past the answer it waits for.
    store_ = [[EKEventStore alloc] init];
    if (fullAccess) {
      if (@available(macOS 14.0, *)) {
        auto answered = ^(BOOL, NSError*) {
          done();
        };
        if (type == EntityType::Event) {
          [store_ requestFullAccessToEventsWithCompletion:answered];
        } else {
          [store_ requestFullAccessToRemindersWithCompletion:answered];
        }
        return;
      }
    }
    [store_ requestAccessToEntityType:entityOf(type)
                           completion:^(BOOL, NSError*) {
                             done();
                           }];
  }

  bool IsRunning(std::string_view bundleId) override {
    @autoreleasepool {
      return [NSRunningApplication runningApplicationsWithBundleIdentifier:nsText(bundleId)].count > 0;
    }
  }

  std::optional<std::string> ApplicationURL(std::string_view bundleId) override {
    @autoreleasepool {
      NSURL* url = [NSWorkspace.sharedWorkspace URLForApplicationWithBundleIdentifier:nsText(bundleId)];
      if (!url) return std::nullopt;
      return std::string(url.absoluteString.UTF8String ?: "");
    }
  }

  void OpenInBackground(const std::string& url, std::function<void(bool)> done) override {
    @autoreleasepool {
      NSURL* app = [NSURL URLWithString:nsText(url)];
      if (!app) {
        done(false);
        return;
      }
      NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
      [configuration setActivates:NO];
      [NSWorkspace.sharedWorkspace openApplicationAtURL:app
                                          configuration:configuration
                                      completionHandler:^(NSRunningApplication* running, NSError*) {
                                        done(running != nil);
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

  std::optional<int32_t> DeterminePermissionToAutomate(std::string_view bundleId, bool askUser) override {
    AEAddressDesc target;
    if (AECreateDesc(typeApplicationBundleID, bundleId.data(), static_cast<Size>(bundleId.size()), &target) !=
        noErr) {
      return std::nullopt;
    }
    const OSStatus status =
        AEDeterminePermissionToAutomateTarget(&target, typeWildCard, typeWildCard, askUser);
    AEDisposeDesc(&target);
    return static_cast<int32_t>(status);
  }

 private:
  EKEventStore* store_ = nil;
};

}  // namespace

std::unique_ptr<Permissions> NewSystemPermissions() { return std::make_unique<SystemPermissions>(); }

}  // namespace helpers::permission_probe::mac
