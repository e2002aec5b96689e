#pragma once

namespace kelm::platform::system {

// One callable out of several lambdas, for std::visit over a variant: a new
// alternative without its lambda does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace kelm::platform::system
