#include "rer-over/configcenter/sources/source.h"

namespace rer_over::configcenter::sources {

configs::ConstDefaultValuePtr CustomizedConfigCache::Latest() const { return Value.load(); }

base::Chan<configs::ConstDefaultValuePtr> CustomizedConfigCache::Update() {
  base::Chan<configs::ConstDefaultValuePtr> ch(1);
  ch.TrySend(Value.load());
  return ch;
}

}  // namespace rer_over::configcenter::sources
