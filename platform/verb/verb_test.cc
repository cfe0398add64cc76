/*
 * Includes the formatter's header and runs one empty test.
 */
#include "verb/verb.h"
#include <gtest/gtest.h>
TEST(Verb, Placeholder) {}
