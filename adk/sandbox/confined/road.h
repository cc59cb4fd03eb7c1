// The road of a session's host side to the files the model names: its access map (what is
// refused, and what is asked for), its confined helper (what opens, with the kernel as the judge)
// and the files the host keeps from tools. A road that serves every session (a connector, the mail
// attachments) gets the session's road with the call (WithRoad) and refuses a call that carries
// none, never falling back to the protected files alone.
//
//   auto fd = confined::OpenToRead(ctx, "/home/u/a.pdf");   // the road ctx carries
//   if (!fd && base::Is(fd.error(), accessmap::ErrNotAllowed)) return refusal;   // worded by the road
#pragma once

#include <memory>
#include <string>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::confined {

struct Road {
  std::shared_ptr<const accessmap::Map> Map;
  // Helper opens for the road; none: the road acts on the host (a session of full access), and
  // Map alone judges.
  std::shared_ptr<confined::Helper> Helper;
  std::shared_ptr<const protectedfiles::Policy> Protected;
  // Unavailable, when set, is why the session's sandbox cannot be made: every call refuses with it.
  base::Error Unavailable;
};

// ErrNoRoad: the call carries no session's road, so nothing judges what it would open.
extern const base::Error ErrNoRoad;

// OpenToRead opens path (absolute) for reading as the session's sandbox reads it, through its
// helper (Map::Resolve and a walk without links on the host where it has none, or in the host's
// view: accessmap::HostViewScope), non-blocking, and judges what was opened: what is no regular
// file of a real file system is refused with "Not a regular file: <path>", what the kernel
// refuses the sandbox, the map hides or the host keeps with accessmap::ErrNotAllowed.
base::Result<accessmap::OwnedFD> OpenToRead(const base::Context& ctx, const Road& road, const std::string& path);

// HiddenInPlace: fd, opened at path, is the null device, which a sandbox shows in a hidden file's
// place (the kernel's own folders, /dev and /proc, hold it or lead to it as what it is).
bool HiddenInPlace(int fd, const std::string& path);

// WithRoad is ctx carrying the session's road; RoadOf finds it (null when ctx carries none).
base::Context WithRoad(const base::Context& ctx, Road road);
const Road* RoadOf(const base::Context& ctx);

// OpenToRead with the road ctx carries; a call without one is refused with ErrNoRoad.
base::Result<accessmap::OwnedFD> OpenToRead(const base::Context& ctx, const std::string& path);

}  // namespace adk::sandbox::confined
