// An overload set of lambdas, for std::visit. Pure.
#pragma once

namespace quillmar {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang before 17 (clang-tidy 16) does not deduce aggregate templates without a guide.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quillmar
