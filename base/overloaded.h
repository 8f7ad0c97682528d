// Visitor built from one lambda per alternative. A visit with it over a
// std::variant fails to compile when an alternative has no lambda that takes
// it, so a new alternative cannot go unhandled silently.
#pragma once

namespace corvex {

template <class... Lambdas>
struct overloaded : Lambdas... {
  using Lambdas::operator()...;
};

// Spelled out for compilers that do not yet deduce an aggregate's arguments.
template <class... Lambdas>
overloaded(Lambdas...) -> overloaded<Lambdas...>;

}  // namespace corvex
