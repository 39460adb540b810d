#include "core/jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Whatever form a text comes in, a job ended with it failed: it never becomes a result.
TEST(Jobs, TextEndsAJobAsAnError) {
  const std::string owned = "owned";
  for (int form = 0; form < 3; ++form) {
    jobs::Job j = jobs::new_job("x");
    if (form == 0) jobs::finish(j, "literal");
    if (form == 1) jobs::finish(j, owned);
    if (form == 2) jobs::finish(j, std::string_view("view"));
    auto o = jobs::take_outcome(j);
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->error) << form;
    EXPECT_EQ(*o->error, form == 0 ? "literal" : form == 1 ? "owned" : "view");
    EXPECT_FALSE(o->result.has_value()) << form;
  }
}

// A result keeps its starter's type and is taken out of the record once.
TEST(Jobs, ResultKeepsItsTypeAndIsTakenOnce) {
  jobs::Job j = jobs::new_job("x");
  EXPECT_FALSE(jobs::take_outcome(j)) << "nothing while it runs";
  jobs::finish(j, jobs::Done{"/d/f.bin"});
  auto o = jobs::take_outcome(j);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->error);
  EXPECT_EQ(std::any_cast<std::string>(&o->result), nullptr);
  const auto* done = std::any_cast<jobs::Done>(&o->result);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, "/d/f.bin");
  auto again = jobs::take_outcome(j);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->result.has_value());
}

}  // namespace
