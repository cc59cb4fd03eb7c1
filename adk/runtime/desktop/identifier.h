// Identifier: a source of fresh ids. The host's session is one (its ID), and so is every narrow
// view a tool takes of it; the extensions and the cards name it from here.
#pragma once

#include <memory>
#include <string>

namespace adk::runtime::desktop {

// Identifier hands out a fresh id at each call; safe under concurrent calls.
class Identifier {
 public:
  virtual ~Identifier() = default;
  virtual std::string ID() = 0;
};
using IdentifierPtr = std::shared_ptr<Identifier>;

}  // namespace adk::runtime::desktop
