// 1-based views over contiguous storage, so that loops read H(i) for node i and IX(e,k) for corner k
// of element e, as the model is written. Bounds are checked in Debug builds (_GLIBCXX_ASSERTIONS).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keldron::base {

template <class T>
class Array1 {
 public:
  Array1() = default;
  explicit Array1(std::size_t n, T v = T{}) : v_(n, v) {}
  void assign(std::size_t n, T v = T{}) { v_.assign(n, v); }
  T& operator()(std::int64_t i) {
    assert(i >= 1 && static_cast<std::size_t>(i) <= v_.size());
    return v_[static_cast<std::size_t>(i - 1)];
  }
  const T& operator()(std::int64_t i) const {
    assert(i >= 1 && static_cast<std::size_t>(i) <= v_.size());
    return v_[static_cast<std::size_t>(i - 1)];
  }
  std::size_t size() const { return v_.size(); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::span<T> span() { return v_; }
  std::span<const T> span() const { return v_; }
  std::vector<T>& vec() { return v_; }
  const std::vector<T>& vec() const { return v_; }

 private:
  std::vector<T> v_;
};

// rows x cols, column by column: (i, j) at position (j-1)*rows + i.
template <class T>
class Array2 {
 public:
  Array2() = default;
  Array2(std::size_t rows, std::size_t cols, T v = T{}) { assign(rows, cols, v); }
  void assign(std::size_t rows, std::size_t cols, T v = T{}) {
    rows_ = rows;
    cols_ = cols;
    v_.assign(rows * cols, v);
  }
  T& operator()(std::int64_t i, std::int64_t j) {
    assert(i >= 1 && static_cast<std::size_t>(i) <= rows_ && j >= 1 &&
           static_cast<std::size_t>(j) <= cols_);
    return v_[static_cast<std::size_t>(j - 1) * rows_ + static_cast<std::size_t>(i - 1)];
  }
  const T& operator()(std::int64_t i, std::int64_t j) const {
    assert(i >= 1 && static_cast<std::size_t>(i) <= rows_ && j >= 1 &&
           static_cast<std::size_t>(j) <= cols_);
    return v_[static_cast<std::size_t>(j - 1) * rows_ + static_cast<std::size_t>(i - 1)];
  }
  // Column j as a contiguous span of `rows` values (row 1 first).
  std::span<T> col(std::int64_t j) { return {v_.data() + static_cast<std::size_t>(j - 1) * rows_, rows_}; }
  std::span<const T> col(std::int64_t j) const {
    return {v_.data() + static_cast<std::size_t>(j - 1) * rows_, rows_};
  }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return v_.size(); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::vector<T>& vec() { return v_; }

 private:
  std::vector<T> v_;
  std::size_t rows_ = 0, cols_ = 0;
};

}  // namespace keldron::base
