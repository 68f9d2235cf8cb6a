// The date header of the local server: the text reused within a second is
// the current second's, before, at and after a change of second, directly
// and on the wire over one persistent connection.
#include <set>

#include "server/date_header.hpp"
#include "server/transport.hpp"
#include "server_test_helpers.hpp"

namespace {

using namespace server_test;
using tiv_k27_app::server::current_http_date;
using tiv_k27_app::server::http_date;

std::string date_now() { return http_date(std::chrono::system_clock::now()); }

// Calls `sample` (which gives the date it saw and the formatted dates just
// before and after taking it) until two different seconds have been seen,
// for at most 5 s; every date must be one of its two bounds.
template <class Sample>
std::set<std::string> dates_across_a_second(Sample sample) {
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const auto [before, got, after] = sample();
    EXPECT_TRUE(got == before || got == after) << got << " outside [" << before << ", " << after << "]";
    seen.insert(got);
    std::this_thread::sleep_for(2ms);  // paces the poll; the deadline bounds it
  }
  return seen;
}

TEST(DateHeader, CurrentDateFollowsTheClockAcrossASecond) {
  const auto seen = dates_across_a_second([] {
    const std::string before = date_now();
    const std::string got(current_http_date());
    return std::tuple{before, got, date_now()};
  });
  EXPECT_EQ(seen.size(), 2u);
}

class DateOnTheWireTest : public ServerTest {
 protected:
  void SetUp() override { start_state(); }
};

TEST_F(DateOnTheWireTest, EachAnswerCarriesTheDateOfItsOwnSecond) {
  tiv_k27_test::write_file_bytes(fx_->cache_dir() / "viewer" / "index.html", "<html></html>");
  RawClient client(port_);
  const auto seen = dates_across_a_second([&] {
    client.clear();
    const std::string before = date_now();
    client.send("GET /viewer/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string raw = client.read_until(
        [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos && r.ends_with("</html>"); }, 10s);
    const std::string after = date_now();
    std::string got;
    for (const auto& [name, value] : head_fields(split_head(raw).first))
      if (name == "date") got = value;
    return std::tuple{before, got, after};
  });
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
