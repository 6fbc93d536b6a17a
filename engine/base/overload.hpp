#pragma once
// One visitor from several lambdas: std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v).
namespace nuvro {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace nuvro
