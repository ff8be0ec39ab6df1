// The result of a call into a device layer: either one of the layer's named
// failures, or a value that is no failure (1 for done, 0 for nothing done or
// a time-out, a count of bytes, a version). Each layer names its failures in
// an enum class whose enumerators hold the numbers the log lines, messages
// and the JSON stream show; Code() gives that number where it leaves the
// layer, so a pass-through is always written out.
#pragma once

#include <ostream>
#include <type_traits>

template <typename Failure>
class LayerResult {
public:
    // A failure of the layer.
    constexpr LayerResult(Failure failure) : value(static_cast<int>(failure)) {}

    // A value that is no failure; a negative n is no value and is taken as 0.
    static constexpr LayerResult Value(int n) { return LayerResult(n < 0 ? 0 : n); }
    static constexpr LayerResult Done() { return LayerResult(1); }

    constexpr bool Failed() const { return value < 0; }
    // The failure; only meaningful when Failed().
    constexpr Failure AsFailure() const { return static_cast<Failure>(value); }
    // The value of a result that is no failure, 0 for a failure.
    constexpr int Count() const { return value < 0 ? 0 : value; }
    // The number as the log lines and messages show it.
    constexpr int Code() const { return value; }

    constexpr bool operator==(const LayerResult&) const = default;
    friend constexpr bool operator==(LayerResult r, Failure f) { return r.value == static_cast<int>(f); }

    friend std::ostream& operator<<(std::ostream& os, LayerResult r) { return os << r.value; }

private:
    explicit constexpr LayerResult(int v) : value(v) {}

    int value;
};

// The number of one of a layer's failures, where it leaves the layer.
template <typename Failure>
requires std::is_enum_v<Failure>
constexpr int CodeOf(Failure failure) { return LayerResult<Failure>(failure).Code(); }
