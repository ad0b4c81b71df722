#pragma once

namespace tandrel {

// One visitor from several lambdas, for std::visit over a variant of error or record kinds.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tandrel
