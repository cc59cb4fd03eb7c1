// Overloaded joins lambdas into one visitor for std::visit over a closed set:
//
//   std::visit(base::Overloaded{[](const Event& e) { ... }, [](const base::Error& err) { ... }}, msg);
#pragma once

namespace base {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace base
