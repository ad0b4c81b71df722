#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tandrel {

// Copy-on-write storage for the large parts of records that are copied far more often than they
// change (the rows of the application list are copied whole between the engine, its check runs and
// each view). Copies share one heap value; a write through a non-const accessor first gives this
// copy a value of its own when another copy still shares it. Compared by value.
//
// Copies may live on different threads, as values may; one copy is not used by two threads at once.

// Whether `value` is held by no one else, so that it may be written in place. Every other holder
// has let it go with a releasing decrement of the count (as every shared_ptr's must be, for its
// deleter's sake) and use_count() read the last of them; the fence turns that read into an
// acquire, so whatever those holders read of the value is done before it is written.
template <class T>
bool heldAlone(const std::shared_ptr<T>& value) {
    if (!value || value.use_count() != 1) return false;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences: the same order through an acquiring decrement.
    { const std::shared_ptr<T> acquire = value; }
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
}

namespace detail {

// The value behind `value`, first copied when another holder shares it.
template <class T>
T& unshared(std::shared_ptr<T>& value) {
    if (!heldAlone(value)) value = std::make_shared<T>(std::as_const(*value));
    return *value;
}

}  // namespace detail

// Always holds a value.
template <class T>
class SharedValue {
public:
    SharedValue() : value_(std::make_shared<T>()) {}
    SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit, like T

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    T& operator*() { return detail::unshared(value_); }
    T* operator->() { return &detail::unshared(value_); }
    operator const T&() const { return *value_; }  // NOLINT: reads as the value it holds

    friend bool operator==(const SharedValue& a, const SharedValue& b) {
        return a.value_ == b.value_ || *a.value_ == *b.value_;
    }

private:
    template <class>
    friend class SharedOptional;
    std::shared_ptr<T> value_;
};

// What std::optional<T> offers, with the value shared between copies.
template <class T>
class SharedOptional {
public:
    using value_type = T;

    SharedOptional() = default;
    SharedOptional(std::nullopt_t) {}  // NOLINT: implicit, like std::optional
    SharedOptional(T value) : value_(std::make_shared<T>(std::move(value))) {}  // NOLINT
    SharedOptional(const std::optional<T>& value) {  // NOLINT
        if (value) value_ = std::make_shared<T>(*value);
    }
    SharedOptional(std::optional<T>&& value) {  // NOLINT
        if (value) value_ = std::make_shared<T>(std::move(*value));
    }

    // A part of a shared value (`part` gives it from the owner), held without a copy: the owner
    // stays alive while this holds it, and a write through either first gives the writer a value
    // of its own.
    template <class Owner, class Part>
    static SharedOptional partOf(const SharedValue<Owner>& owner, Part part) {
        SharedOptional shared;
        const T& value = part(std::as_const(*owner.value_));
        shared.value_ = std::shared_ptr<T>(owner.value_, const_cast<T*>(&value));
        return shared;
    }

    SharedOptional& operator=(std::nullopt_t) {
        value_.reset();
        return *this;
    }
    // Assigning a plain value (or an optional) replaces the shared one; other copies keep theirs.
    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, SharedOptional>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
    SharedOptional& operator=(U&& value) {
        value_ = std::make_shared<T>(std::forward<U>(value));
        return *this;
    }
    SharedOptional& operator=(const std::optional<T>& value) {
        value_ = value ? std::make_shared<T>(*value) : nullptr;
        return *this;
    }
    SharedOptional& operator=(std::optional<T>&& value) {
        value_ = value ? std::make_shared<T>(std::move(*value)) : nullptr;
        return *this;
    }

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    T& operator*() { return detail::unshared(value_); }
    T* operator->() { return &detail::unshared(value_); }

    const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    T& value() {
        if (!value_) throw std::bad_optional_access();
        return detail::unshared(value_);
    }
    template <class U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    template <class... Arguments>
    T& emplace(Arguments&&... arguments) {
        value_ = std::make_shared<T>(std::forward<Arguments>(arguments)...);
        return *value_;
    }
    void reset() { value_.reset(); }

    // A plain optional holding a copy of the value.
    std::optional<T> optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }
    operator std::optional<T>() const { return optional(); }  // NOLINT: passes where an optional is asked for

    friend bool operator==(const SharedOptional& a, const SharedOptional& b) {
        if (a.value_ == b.value_) return true;
        return a.value_ && b.value_ && *a.value_ == *b.value_;
    }
    friend bool operator==(const SharedOptional& a, std::nullopt_t) { return !a.value_; }
    friend bool operator==(const SharedOptional& a, const T& b) { return a.value_ && *a.value_ == b; }
    friend bool operator==(const SharedOptional& a, const std::optional<T>& b) {
        return b ? a == *b : !a.value_;
    }

private:
    std::shared_ptr<T> value_;
};

}  // namespace tandrel
