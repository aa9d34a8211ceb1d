#include "orvane/gw/api/api.h"

#include <gtest/gtest.h>

namespace orvane::gw::api {
namespace {

TEST(GwApiQuery, FirstValueDecoded) {
  struct Case {
    std::string target, name;
    std::optional<std::string> want;
  } cases[] = {
      {"/block?op=add&ip=10.0.0.5", "ip", "10.0.0.5"},
      {"/block?ip=a&ip=b", "ip", "a"},
      {"/block?ip=&ip=b", "ip", ""},
      {"/block?op=add", "ip", std::nullopt},
      {"/block", "op", std::nullopt},
      {"/block?ip=%31%30.0.0.1", "ip", "10.0.0.1"},
      {"/block?ip=a+b", "ip", "a b"},
      {"/block?ip=%zz&ip=c", "ip", "c"},      // a bad escape drops its pair
      {"/block?ip=x;y&ip=d", "ip", "d"},      // so does a semicolon
      {"/block?i%70=e", "ip", "e"},           // names are decoded too
      {"/block?ip=%4", "ip", std::nullopt},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.target, c.name), c.want) << c.target;
}

TEST(GwApiServe, FormsAndAnswers) {
  std::shared_mutex lock;
  IPList list;
  const Api a{&lock, &list};
  auto get = [&](const std::string& method, const std::string& target) {
    httpserver::Request r;
    r.Method = method;
    r.Target = target;
    r.Path = target.substr(0, target.find('?'));
    return a.ServeHTTP(r);
  };
  struct Step {
    std::string method, target;
    int status;
    std::string body;
  } steps[] = {
      {"GET", "/block?op=list", 200, ""},
      {"GET", "/block?op=add&ip=1.2.3.4", 200, "1.2.3.4\n"},
      {"HEAD", "/block?op=list", 404, "not found"},
      {"PUT", "/block?op=clear", 404, "not found"},
      {"GET", "/block?op=del", 404, "not found"},
      {"GET", "/block?op=remove&ip=1.2.3.4", 404, "not found"},
      {"GET", "/block?op=add&ip=1.2.3.4", 200, "1.2.3.4\n"},  // a set: no second entry
      {"GET", "/block?op=del&ip=1.2.3.4", 200, ""},
      {"GET", "/block?op=del&ip=1.2.3.4", 200, ""},
      {"GET", "/block?op=add&ip=::1", 200, "::1\n"},
      {"GET", "/block?op=clear", 200, ""},
  };
  for (const auto& s : steps) {
    const auto r = get(s.method, s.target);
    EXPECT_EQ(r.Status, s.status) << s.method << " " << s.target;
    EXPECT_EQ(r.Body, s.body) << s.method << " " << s.target;
    ASSERT_EQ(r.Headers.size(), 1u);
    EXPECT_EQ(r.Headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  }
}

}  // namespace
}  // namespace orvane::gw::api
