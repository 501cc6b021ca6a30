#pragma once

// One callable made of several lambdas, for std::visit over a variant:
//
//   std::visit(util::Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);

namespace qb::util {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// C++20 deduces the arguments of an aggregate from its initialisers, but clang 16 (the fuzz
// build) does not yet: this guide keeps it compiling there.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace qb::util
