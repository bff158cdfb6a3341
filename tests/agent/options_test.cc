#include "agent/options.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "agent/identity.h"
#include "agent/option_setup.h"
#include "option_table.h"

namespace qv::agent {
namespace {

using testing::AgentOptionTable;

struct Registered {
  Registered() {
    SetIdentity(cfg);
    cfg.Init();
    RegisterAgentOptions(cfg, opts);
    RegisterQueryAgentOptions(cfg, opts);
  }
  config::Config cfg;
  Options opts;
};

TEST(AgentOptions, EveryOptionWithDefaultUsageVisibilityAndSensitivity) {
  Registered r;
  std::set<std::string> table_names;
  for (const auto& row : AgentOptionTable()) {
    SCOPED_TRACE(row.name);
    table_names.insert(row.name);
    const config::Flag* flag = r.cfg.Flags().Lookup(row.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->def_value, row.def);
    EXPECT_EQ(flag->value->String(), row.def);
    EXPECT_EQ(flag->usage, row.usage);
    EXPECT_EQ(r.cfg.IsHidden(row.name), row.hidden);
    EXPECT_EQ(r.cfg.IsSensitive(row.name), row.sensitive);
  }
  std::set<std::string> registered;
  r.cfg.Flags().VisitAll([&](const config::Flag& f) { registered.insert(f.name); });
  EXPECT_EQ(registered, table_names);
  for (const auto& name : testing::HiddenNamesWithoutOption()) {
    EXPECT_TRUE(r.cfg.IsHidden(name)) << name;
    EXPECT_EQ(r.cfg.Flags().Lookup(name), nullptr) << name;
  }
}

TEST(AgentOptions, ValuesReachTheProgramVariables) {
  Registered r;
  ASSERT_TRUE(r.cfg
                  .Parse({{"-host-id=1234", "--support-ipv6=true", "-aggr-uri", "udp://a,unix:///b",
                           "-robust-timeout=1m30s", "-robust-rate=0.5", "-capture-subsampling=3",
                           "-log-max-size=0x10", "-tag-delimiters=:;", "-dry-run", "-max-digest-length=-1",
                           "-digest-pfx-collapse=ab,cd"}})
                  .IsNil());
  EXPECT_EQ(r.opts.host_id, 1234u);
  EXPECT_EQ(r.opts.support_ipv6.Choice(), "true");
  EXPECT_EQ(r.opts.aggr_uri.Items(), (std::vector<std::string>{"udp://a", "unix:///b"}));
  EXPECT_EQ(r.opts.robust_timeout, std::chrono::seconds(90));
  EXPECT_EQ(r.opts.robust_rate, 0.5);
  EXPECT_EQ(r.opts.capture_subsampling, 3u);
  EXPECT_EQ(r.opts.log_max_size, 16);
  EXPECT_EQ(r.opts.tag_delimiters.NameValue(), ':');
  EXPECT_EQ(r.opts.tag_delimiters.BetweenTags(), ';');
  EXPECT_TRUE(r.opts.dry_run);
  EXPECT_EQ(r.opts.max_digest_length, -1);
  EXPECT_EQ(r.opts.digest_pfx_collapse.Items(), (std::vector<std::string>{"ab", "cd"}));
}

TEST(AgentOptions, BadValues) {
  struct Case {
    std::string arg;
    std::string message;
  };
  const Case cases[] = {
      {"--support-ipv6=maybe", "invalid value \"maybe\" for flag -support-ipv6: value not allowed"},
      {"--tag-delimiters==",
       "invalid value \"=\" for flag -tag-delimiters: tag delimiters must be 2 characters, got 1"},
      {"--host-id=-1", "invalid value \"-1\" for flag -host-id: parse error"},
      {"--capture-subsampling=-1", "invalid value \"-1\" for flag -capture-subsampling: parse error"},
      {"--max-conn=3000000000", "invalid value \"3000000000\" for flag -max-conn: value out of range"},
      {"--robust-timeout=5", "invalid value \"5\" for flag -robust-timeout: parse error"},
      {"--aggr-uri=,", "invalid value \",\" for flag -aggr-uri: empty list"},
      {"--fetch-config=no", "invalid boolean value \"no\" for -fetch-config: parse error"},
      {"--samples-per-interval=3", "flag provided but not defined: -samples-per-interval"},
  };
  for (const Case& c : cases) {
    Registered r;
    EXPECT_EQ(r.cfg.Parse({{c.arg}}).Message(), c.message);
  }
}

struct Exited {
  int status;
};

TEST(AgentOptions, HelpSecretAndLicenseEndTheProcessAfterTheParse) {
  struct Case {
    std::string arg;
    std::string starts;
  };
  for (const Case& c : {Case{"--help-secret", "qv-es-query is a monitoring agent"},
                        Case{"-license", "qv-es-query: usage terms\n"}}) {
    config::Config cfg;
    Options opts;
    SetIdentity(cfg);
    std::ostringstream out;
    int status = -1;
    try {
      ParseOptions(cfg, opts, {{c.arg, "-config-file="}}, &out, [](int s) { throw Exited{s}; });
    } catch (const Exited& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 0) << c.arg;
    EXPECT_EQ(out.str().rfind(c.starts, 0), 0u) << out.str();
    EXPECT_EQ(out.str().back(), '\n');
  }
}

}  // namespace
}  // namespace qv::agent
