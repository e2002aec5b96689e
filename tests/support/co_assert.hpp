#pragma once

#include <gtest/gtest.h>

// GoogleTest's ASSERT_* return from the function, which a coroutine cannot.
#define CO_ASSERT_TRUE(c)                    \
  do {                                       \
    if (!(c)) {                              \
      ADD_FAILURE() << "expected true: " #c; \
      co_return;                             \
    }                                        \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
