// The one way a host road acting for the model (the file tool, documents, the local-files
// connector, mail attachments, share_file) opens a file the model named for reading, and how the
// session's access map travels with a call to the roads that serve every session (the
// connectors):
//
//   auto fd = accessmap::OpenToRead(accessmap::MapOf(ctx).get(), protectedFiles, "/home/u/a.pdf");
//   if (!fd && base::Is(fd.error(), accessmap::ErrNotAllowed)) return refusal;   // worded by the road
#pragma once

#include <memory>
#include <string>

#include "adk/sandbox/accessmap/accessmap.h"
#include "base/context.h"

namespace adk::sandbox::accessmap {

// ErrNotAllowed: the opened object is one the sandbox may not read (hidden by the map, or a
// protected file); each road words the refusal its own way.
extern const base::Error ErrNotAllowed;

// OpenToRead opens the absolute path as the sandbox would reach it (Map::Resolve: through its view
// of /tmp, its links followed there) to the object they lead to, which is then opened with no link
// (OpenBeneath), non-blocking, and judged
// as opened: what is no regular file of a real file system is refused with "Not a regular file:
// <path>", what map hides (or, without a map, what protectedFiles protects) with ErrNotAllowed.
base::Result<OwnedFD> OpenToRead(const Map* map, const protectedfiles::Policy* protectedFiles,
                                 const std::string& path);

// WithHostView is ctx of a call the user approved to act outside the sandbox (or one of full
// access): the road that serves it reads paths as the host's (HostViewScope); HostViewOf tells.
base::Context WithHostView(const base::Context& ctx);
bool HostViewOf(const base::Context& ctx);

// WithMap is ctx carrying the session's access map; MapOf finds it (null when ctx carries none).
base::Context WithMap(const base::Context& ctx, std::shared_ptr<const Map> map);
std::shared_ptr<const Map> MapOf(const base::Context& ctx);

}  // namespace adk::sandbox::accessmap
