#pragma once
// The store's lock proof for tests that call the file layer directly, from one thread, while no
// operation of the store runs. Tests that run operations at the same time open a
// storeOperation instead.

#include "data/file_store.h"

namespace quarvel::data {

namespace testing {
class LockForTest {
 public:
  const StoreLock& get() const { return token_; }

 private:
  StoreLock token_;
};
inline const LockForTest kLockForTest;
}  // namespace testing

inline const StoreLock& lock = testing::kLockForTest.get();

}  // namespace quarvel::data
