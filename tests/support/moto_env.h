// The moto servers of a test program, started once for all its tests: one
// with signature checking on and one open (see moto_peer.h for why both).
//
//   test::MotoEnv* const moto_env =
//       static_cast<test::MotoEnv*>(::testing::AddGlobalTestEnvironment(new test::MotoEnv));
//   ... test::MotoEnv::instance()->signed_server().endpoint() ...
#pragma once

#include <gtest/gtest.h>

#include "support/moto_peer.h"

namespace vellora::test {

class MotoEnv : public ::testing::Environment {
 public:
  static MotoEnv* instance() { return instance_; }

  void SetUp() override {
    instance_ = this;
    // Both come up at once: most of the wait is moto importing itself.
    auto spawned = signed_.spawn(true);
    ASSERT_TRUE(spawned) << spawned.error();
    spawned = open_.spawn(false);
    ASSERT_TRUE(spawned) << spawned.error();
    auto up = signed_.ready();
    ASSERT_TRUE(up) << up.error();
    up = open_.ready();
    ASSERT_TRUE(up) << up.error();
  }
  void TearDown() override {
    signed_.stop();
    open_.stop();
  }

  const MotoPeer& signed_server() const { return signed_; }
  const MotoPeer& open_server() const { return open_; }

 private:
  static inline MotoEnv* instance_ = nullptr;
  MotoPeer signed_;
  MotoPeer open_;
};

}  // namespace vellora::test
