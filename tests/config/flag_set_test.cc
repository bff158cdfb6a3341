/*
 * Tests FlagSet, the command-line parser. Opts registers one Value per variable kind through Var.
 * Each test parses an argument list, then checks the variables, the exact error text, the leftover
 * Args, IsSet, and the name order of Visit and VisitAll. Scan is expected to check and report
 * assignments without changing any variable, while Set assigns a single option by name.
 */
#include "config/flag_set.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/panic.h"
#include "config/kinds.h"

namespace qv::config {
namespace {

using namespace std::chrono_literals;

// An option set over variables of every plain kind, a list and a choice.
struct Opts {
  Opts() {
    fs_.Var(std::make_unique<BoolValue>(&verbose_), "verbose", "be loud");
    fs_.Var(std::make_unique<IntegerValue<int>>(&max_conn_), "max-conn", "connections");
    fs_.Var(std::make_unique<IntegerValue<unsigned>>(&sub_), "sub", "subsampling");
    fs_.Var(std::make_unique<FloatValue>(&rate_), "rate", "rate");
    fs_.Var(std::make_unique<DurationValue>(&timeout_), "timeout", "time-out");
    fs_.Var(std::make_unique<StringValue>(&name_), "name", "a name");
    // ValueRef passes parsing on to the list and choice types, so their own errors, "empty list"
    // and "value not allowed", appear in the messages.
    fs_.Var(std::make_unique<ValueRef>(&list_), "list", "a list");
    fs_.Var(std::make_unique<ValueRef>(&choice_), "choice", "a choice");
  }

  FlagSet fs_{"test"};
  bool verbose_ = false;
  int max_conn_ = 8000;
  unsigned sub_ = 0;
  double rate_ = 1;
  std::chrono::nanoseconds timeout_ = 5s;
  std::string name_ = "x";
  StringSlice list_{"a", "b"};
  // The default is "auto", and the only other allowed values are "false" and "true".
  StringChoose choice_ = NewStringChoose("auto", {"false", "true"});
};

// Inherits Opts so the tests reach fs_ and the variables directly.
class FlagSetTest : public ::testing::Test, protected Opts {};

TEST_F(FlagSetTest, ErrorMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Notes on the cases. Names given with two dashes are reported with one. 99999999999 parses but
  // exceeds int, so it fails with a range error. An unsigned option rejects "-1" as a parse error.
  // A duration needs a unit. A list of only commas is empty. Boolean errors use their own wording
  // and quote the text with escapes. A value option at the end of the list needs an argument.
  // Three dashes or an empty name are bad syntax.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-max-conn=abc"}, "invalid value \"abc\" for flag -max-conn: parse error"},
      {{"-max-conn", "99999999999"}, "invalid value \"99999999999\" for flag -max-conn: value out of range"},
      {{"-sub=-1"}, "invalid value \"-1\" for flag -sub: parse error"},
      {{"-rate=fast"}, "invalid value \"fast\" for flag -rate: parse error"},
      {{"-timeout=5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-list="}, "invalid value \"\" for flag -list: empty list"},
      {{"-list", ",,"}, "invalid value \",,\" for flag -list: empty list"},
      {{"--choice=maybe"}, "invalid value \"maybe\" for flag -choice: value not allowed"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"--verbose=\"q\""}, "invalid boolean value \"\\\"q\\\"\" for -verbose: parse error"},
      {{"-max-conn"}, "flag needs an argument: -max-conn"},
      {{"-verbose", "--name"}, "flag needs an argument: -name"},
      {{"-"}, ""},  // a lone dash is an argument, not an option
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    // A fresh set per case, because a failed Parse can leave earlier assignments behind.
    Opts fresh;
    const Error err = fresh.fs_.Parse(c.args);
    EXPECT_EQ(err.IsNil() ? std::string() : err.Message(), c.message) << c.args[0];
  }
}

TEST_F(FlagSetTest, SyntaxForms) {
  // A value option takes either "=value" or the next argument. "rest" is not an option, so
  // everything from it onwards is left in Args unparsed.
  ASSERT_TRUE(fs_.Parse({"-verbose", "--max-conn=10", "-name", "n", "--rate", "2.5", "-timeout=1m30s",
                         "-list=x,,y", "--choice", "true", "rest", "-sub=3"})
                  .IsNil());
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(max_conn_, 10);
  EXPECT_EQ(name_, "n");
  EXPECT_EQ(rate_, 2.5);
  EXPECT_EQ(timeout_, 90s);
  EXPECT_EQ(list_.Items(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(choice_.Choice(), "true");
  // Parsing stopped at the first argument that is not an option.
  EXPECT_EQ(sub_, 0u);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"rest", "-sub=3"}));
  // IsSet is true only for options that were actually assigned during parsing.
  EXPECT_TRUE(fs_.IsSet("max-conn"));
  EXPECT_FALSE(fs_.IsSet("sub"));
}

TEST_F(FlagSetTest, BooleanFormsAndDoubleDash) {
  // "--" ends the options and is itself dropped from Args. The value is split at the first "=", so
  // name gets "a=b".
  ASSERT_TRUE(fs_.Parse({"-verbose=false", "-name=a=b", "--", "-max-conn=1"}).IsNil());
  EXPECT_FALSE(verbose_);
  EXPECT_TRUE(fs_.IsSet("verbose"));
  EXPECT_EQ(name_, "a=b");  // split at the first "="
  EXPECT_EQ(max_conn_, 8000);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"-max-conn=1"}));

  // "-verbose false" leaves verbose true and stops at "false".
  Opts fresh;
  // A boolean never takes the next argument, so "false" is a plain argument and parsing ends
  // there.
  ASSERT_TRUE(fresh.fs_.Parse({"-verbose", "false", "-max-conn=1"}).IsNil());
  EXPECT_TRUE(fresh.verbose_);
  EXPECT_EQ(fresh.max_conn_, 8000);
}

TEST_F(FlagSetTest, FailedValueLeavesVariable) {
  // Assignments apply in order: the first sets 12, and the second fails without touching the
  // variable.
  EXPECT_FALSE(fs_.Parse({"-max-conn=12", "-max-conn=zz"}).IsNil());
  EXPECT_EQ(max_conn_, 12);
}

TEST_F(FlagSetTest, ScanChangesNothing) {
  // Scan returns one name and text pair per option, in argument order. Nothing is assigned or
  // marked as set.
  const Result<std::vector<Assignment>> r = fs_.Scan({"-verbose", "-max-conn", "7", "--list=q"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[1].name, "max-conn");
  EXPECT_EQ(r.value[1].text, "7");
  EXPECT_FALSE(verbose_);
  EXPECT_EQ(max_conn_, 8000);
  EXPECT_EQ(list_.String(), "a,b");
  EXPECT_FALSE(fs_.IsSet("verbose"));
  // Scan still parses each value, and reports a bad one with the same message Parse gives.
  EXPECT_EQ(fs_.Scan({"-max-conn=x"}).err.Message(), "invalid value \"x\" for flag -max-conn: parse error");
}

TEST_F(FlagSetTest, SetByNameAndVisitOrder) {
  // Errors from Set are bare, without the flag wrapper that Parse adds, and a failed Set does not
  // mark the option as set.
  EXPECT_EQ(fs_.Set("missing", "1").Message(), "no such flag -missing");
  EXPECT_EQ(fs_.Set("max-conn", "x").Message(), "parse error");
  EXPECT_FALSE(fs_.IsSet("max-conn"));
  EXPECT_TRUE(fs_.Set("rate", "0.5").IsNil());
  EXPECT_TRUE(fs_.Set("choice", "false").IsNil());
  std::vector<std::string> set;
  // Visit covers only options that were set, in name order; VisitAll covers every option, showing
  // defaults as text, such as "5s" for the duration and "1" for the double.
  fs_.Visit([&](const Flag& f) { set.push_back(f.name); });
  EXPECT_EQ(set, (std::vector<std::string>{"choice", "rate"}));
  std::vector<std::string> all;
  fs_.VisitAll([&](const Flag& f) { all.push_back(f.name + "=" + f.def_value); });
  EXPECT_EQ(all, (std::vector<std::string>{"choice=auto", "list=a,b", "max-conn=8000", "name=x", "rate=1",
                                           "sub=0", "timeout=5s", "verbose=false"}));
}

TEST_F(FlagSetTest, RedefinitionIsAProgrammingError) {
  bool b = false;
  // Registering a name twice throws Panic rather than returning an error.
  EXPECT_THROW(fs_.Var(std::make_unique<BoolValue>(&b), "verbose", "again"), Panic);
}

}  // namespace
}  // namespace qv::config
