// How a host road acting for the model opens a file the model named for reading on the host (in
// the host's view, or for a session without a confined helper), and how a call approved to act
// outside the sandbox says so. The roads go through confined::OpenToRead (adk/sandbox/confined/
// road.h), which opens through the session's confined helper and comes here only on the host:
//
//   auto fd = accessmap::OpenToRead(map, protectedFiles, "/home/u/a.pdf");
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


}  // namespace adk::sandbox::accessmap
