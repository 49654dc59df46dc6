// std::move for code built without the C++ library: hands an owner's resource to another owner.
#pragma once

template <typename T>
constexpr T &&owned_move(T &owner) {
    return static_cast<T &&>(owner);
}
