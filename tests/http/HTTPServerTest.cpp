#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/HTTPServer.h"
#include "platform/runtime/BackgroundPool.h"
#include "platform/runtime/Task.h"
#include "tests/http/RawClient.h"
#include "tests/http/RunningServer.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::get;
using testing::RawClient;
using testing::RunningServer;
using testing::spawn;

constexpr auto safetyLimit = 10s;  // only ever reached when something is broken
const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string serverError = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

Handler replyWith(std::string body) {
  return [body](Request) -> Awaitable<Response> { co_return Response{200, {}, body}; };
}

// One request on a connection of its own; the response, and whether the server closed
// the connection afterwards.
std::optional<std::string> exchange(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  client.send(request);
  return client.readUntilClosed();
}

template <class E>
std::optional<std::string> failureText(std::future<void>& outcome) {
  try {
    outcome.get();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
  }
  return std::nullopt;
}

TEST(HTTPServerTest, RoutesInOrderWithoutCaseAndWildcards) {
  RunningServer s;
  s.route("/api/hello", replyWith("hello"));
  s.route("/API/HELLO", replyWith("shadowed"));
  s.route("/files/*", replyWith("files"));
  s.route("/a/*/c", replyWith("a-c"));
  s.start();

  struct Case {
    std::string request;
    std::string body;  // empty: 404
  };
  const Case cases[] = {
      {get("/api/hello"), "hello"},
      {get("/Api/HELLO/"), "hello"},
      {"POST /api/hello HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "hello"},
      {get("/files"), "files"},
      {get("/files/x/y.txt"), "files"},
      {"OPTIONS /files/a HTTP/1.1\r\n\r\n", "files"},
      {get("/a/b/c"), "a-c"},
      {get("/a/b/c/d"), ""},
      {get("/api"), ""},
      {get("/"), ""},
      {"PROPFIND /api/hello HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    const auto expected = c.body.empty() ? notFound
                                         : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) +
                                               "\r\nConnection: close\r\n\r\n" + c.body;
    EXPECT_EQ(exchange(s.port(), c.request), expected) << c.request;
  }
}

TEST(HTTPServerTest, HandlerSeesTheRequestAndItsResponseIsFramedByTheServer) {
  RunningServer s;
  s.route("*", [](Request r) -> Awaitable<Response> {
    co_return Response{201,
                       {{"X-Seen", r.method + " " + r.target + " " + r.path + " " + r.header("x-name").value_or("-")},
                        {"Content-Length", "99"},
                        {"Connection", "close"},
                        {"X-Evil", "a\r\nInjected: yes"}},
                       r.body};
  });
  s.start();

  EXPECT_EQ(exchange(s.port(), "PUT /d/%41b/../c?q=%20 HTTP/1.1\r\nX-Name: v\r\nContent-Length: 7\r\n\r\npayload"),
            "HTTP/1.1 201 Created\r\nX-Seen: PUT /d/%41b/../c?q=%20 /d/c v\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\npayload");
  EXPECT_EQ(exchange(s.port(),
                     "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
            "HTTP/1.1 201 Created\r\nX-Seen: POST /chunked /chunked -\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nabcde");
}

TEST(HTTPServerTest, StatusLineCarriesTheReasonPhraseOfAnyStatus) {
  RunningServer s;
  // Answers with the status the path names.
  s.route("*", [](Request r) -> Awaitable<Response> {
    co_return Response::empty(static_cast<unsigned>(std::stoul(r.path.substr(1))));
  });
  s.start();

  struct Case {
    const char* status;
    std::string statusLine;
  };
  const Case cases[] = {
      {"202", "HTTP/1.1 202 Accepted"},
      {"451", "HTTP/1.1 451 Unavailable For Legal Reasons"},
      {"299", "HTTP/1.1 299 Unknown"},
      {"999", "HTTP/1.1 999 Unknown"},
  };
  for (const auto& c : cases) {
    const auto response = exchange(s.port(), get("/" + std::string(c.status)));
    ASSERT_TRUE(response) << c.status;
    EXPECT_EQ(response->substr(0, response->find("\r\n")), c.statusLine);
  }
}

TEST(HTTPServerTest, AsksForTheBodyWhenTheClientExpectsContinue) {
  RunningServer s;
  s.route("*", [](Request r) -> Awaitable<Response> { co_return Response{200, {}, r.body}; });
  s.start();

  RawClient client(s.port());
  client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto goAhead = client.readResponse();
  ASSERT_TRUE(goAhead);
  EXPECT_EQ(goAhead->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abc");
  EXPECT_EQ(client.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
}

TEST(HTTPServerTest, KeepsTheConnectionOnlyWhenAskedTo) {
  RunningServer s;
  s.route("*", replyWith("body"));
  s.start();

  struct Case {
    const char* version;
    const char* connection;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.1", "Connection: upgrade, keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/1.0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.connection);
    RawClient client(s.port());
    const std::string request = std::string("GET / ") + c.version + "\r\n" + c.connection + "\r\n";
    client.send(request);
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "body");
    EXPECT_EQ(response->header("Connection"), c.kept ? "keep-alive" : "close");
    if (c.kept) {
      client.send(request);
      auto second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "body");
    } else {
      EXPECT_EQ(client.readUntilClosed(), "");
    }
  }
}

TEST(HTTPServerTest, AnswersHeadWithTheLengthButNoBody) {
  RunningServer s;
  s.route("*", replyWith("twelve bytes"));
  s.start();

  RawClient client(s.port());
  client.send("HEAD / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->raw, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\n");
  client.send(get("/"));
  EXPECT_EQ(client.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\ntwelve bytes");
}

TEST(HTTPServerTest, FailingSlowAndStuckHandlersGive500) {
  ServerLimits limits;
  // Long enough that a handler that answers at once is never taken for stuck, even when its
  // loop's thread runs late on a busy machine.
  limits.requestTimeout = 2s;
  RunningServer s(limits);
  std::promise<bool> slowCancelled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::thread_pool elsewhere(1);

  s.route("/throws", [](Request) -> Awaitable<Response> {
    throw std::runtime_error("broken");
    co_return Response{};
  });
  s.route("/slow", [&slowCancelled](Request) -> Awaitable<Response> {
    try {
      co_await sleepFor(1h);
    } catch (...) {
      slowCancelled.set_value(isCancellationError(std::current_exception()));
      throw;
    }
    co_return Response{};
  });
  // Ignores cancellation: waits on a thread of its own until the test lets it go.
  s.route("/stuck", [&elsewhere, released](Request) -> Awaitable<Response> {
    co_await runOn(elsewhere.get_executor(), [released] {
      released.wait();
      return 0;
    });
    co_return Response{};
  });
  s.route("/status", [](Request) -> Awaitable<Response> { co_return Response::empty(42); });
  s.route("*", replyWith("fine"));
  s.start();

  // The stuck handler runs out of time while the others are answered: the test waits for
  // the time-out once.
  RawClient client(s.port());
  client.send(get("/stuck", "Connection: keep-alive\r\n"));
  for (const char* target : {"/throws", "/slow", "/status"}) {
    EXPECT_EQ(exchange(s.port(), get(target)), serverError) << target;
  }
  auto cancelled = slowCancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(safetyLimit), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());

  // The stuck handler keeps nothing but itself: its connection answers and carries on.
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->raw, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  client.send(get("/next"));
  EXPECT_EQ(client.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfine");

  release.set_value();
  elsewhere.join();
}

TEST(HTTPServerTest, HandsHandlersTheNormalisedPath) {
  RunningServer s;
  s.route("*", [](Request r) -> Awaitable<Response> { co_return Response{200, {}, r.path}; });
  s.start();

  struct Case {
    const char* target;
    std::optional<std::string> path;  // nothing: 404
  };
  const Case cases[] = {
      {"/a%20b", "/a b"},          {"/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
      {"/a/b/../../../c/", "/c/"}, {"/a%2Fb", "/a/b"},
      {"/x?y=%zz", "/x"},          {"http://example.com/p/q", "/p/q"},
      {"/bad%zz", std::nullopt},   {"/nul%00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto expected = c.path ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.path->size()) +
                                       "\r\nConnection: close\r\n\r\n" + *c.path
                                 : notFound;
    EXPECT_EQ(exchange(s.port(), get(c.target)), expected) << c.target;
  }
}

TEST(HTTPServerTest, RejectsBadRequestsAndCloses) {
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 16;
  RunningServer s(limits);
  s.route("*", [](Request r) -> Awaitable<Response> { co_return Response{200, {}, r.body}; });
  s.start();

  const std::string keepAlive = "Connection: keep-alive\r\n";
  struct Case {
    std::string request;
    std::vector<std::string> answers;  // any of these, then the connection closes
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", {badRequest}},
      {"GET / HTTP/1.1\r\n" + keepAlive + "No colon here\r\n\r\n", {badRequest}},
      {"GET / HTTP/1.1\r\n" + keepAlive + "Content-Length: x\r\n\r\n", {badRequest}},
      {"GET /\r\n\r\n", {badRequest}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {badRequest}},
      {get("/", keepAlive + "X-Big: " + std::string(2000, 'x') + "\r\n"),
       {"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", badRequest}},
      {"POST / HTTP/1.1\r\n" + keepAlive + "Content-Length: 17\r\n\r\n" + std::string(17, 'b'),
       {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
      {"POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n",
       {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
      // A transfer coding that does not end in chunked: no second request is read from the body.
      {"POST / HTTP/1.1\r\n" + keepAlive + "Transfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n", {badRequest}},
      {"POST / HTTP/1.1\r\n" + keepAlive + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", {badRequest}},
      // HTTP/1.0 with a transfer coding is answered, and the connection closes all the same.
      {"POST / HTTP/1.0\r\n" + keepAlive + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"}},
      // At the limits nothing is wrong.
      {"POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'),
       {"HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\n" + std::string(16, 'b')}},
      // Chunk extensions and trailers within the header cap are read past.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;name=\"" + std::string(900, 'v') +
           "\"\r\nabc\r\n0;last\r\nX-Trailer: " + std::string(900, 't') + "\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"}},
  };
  for (const auto& c : cases) {
    const auto answer = exchange(s.port(), c.request);
    ASSERT_TRUE(answer) << c.request.substr(0, 60);
    EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), *answer), c.answers.end())
        << c.request.substr(0, 60) << " -> " << *answer;
  }
}

// A chunk-size line (with its extensions) and the trailer section must arrive whole before
// they are parsed; each is held to the header cap, so that none can grow the server's memory
// without end. Each client here sends without end, far past any cap, until it hears back.
TEST(HTTPServerTest, EndlessChunkFramingIsAnsweredAtTheHeaderCap) {
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  RunningServer s(limits);
  s.route("*", [](Request r) -> Awaitable<Response> { co_return Response{200, {}, r.body}; });
  s.start();

  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string contentTooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string fieldsTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string start;
    std::string repeated;  // sent over and over after the start
    std::string answer;    // and then the connection closes
  };
  const Case cases[] = {
      {chunked + "1;", "a", contentTooLarge},
      {chunked + "1\r\nx\r\n0;e=", "v", contentTooLarge},  // the last chunk's line
      {chunked + "1\r\nx\r\n0\r\n", "X-Trailer: value\r\n", fieldsTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.substr(chunked.size()) + c.repeated);
    RawClient client(s.port());
    ASSERT_TRUE(client.send(c.start));
    std::string block;
    while (block.size() < 1024) block += c.repeated;
    constexpr std::size_t farBeyondAnyCap = 64 * 1024 * 1024;
    for (std::size_t sent = 0; sent < farBeyondAnyCap && !client.hearsWithin(0) && client.send(block);) {
      sent += block.size();
    }
    EXPECT_EQ(client.readUntilClosed(), c.answer);
  }
}

TEST(HTTPServerTest, DropsClientsThatAreTooSlow) {
  ServerLimits limits;
  // The idle time-out is cut to it too. Long enough that the bytes a client sends right
  // after it connects arrive within it, even when its thread runs late on a busy machine.
  limits.readTimeout = 2s;
  RunningServer s(limits);
  s.route("*", replyWith("never"));
  s.start();

  // All at once: the test waits for the time-out once.
  const std::vector<std::string> sent = {"", "GET / HT", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& bytes : sent) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    clients.back()->send(bytes);
  }
  // An idle kept connection is dropped the same way.
  RawClient kept(s.port());
  kept.send(get("/", "Connection: keep-alive\r\n"));
  ASSERT_TRUE(kept.readResponse());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(clients[i]->readUntilClosed(), "") << sent[i];
  EXPECT_EQ(kept.readUntilClosed(), "");
}

TEST(HTTPServerTest, ServesManyConnectionsAtOnce) {
  constexpr int clients = 200;
  RunningServer s;
  std::atomic<int> arrived{0};
  // Nobody is answered before everybody has arrived: only concurrent connections pass.
  s.route("*", [&arrived](Request) -> Awaitable<Response> {
    ++arrived;
    while (arrived < clients) co_await sleepFor(1ms);
    co_return Response{200, {}, "ok"};
  });
  s.start();

  std::vector<std::unique_ptr<RawClient>> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(std::make_unique<RawClient>(s.port()));
  for (auto& connection : connections) connection->send(get("/"));
  for (auto& connection : connections) {
    EXPECT_EQ(connection->readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
}

// Connections go to the server's event loops in turn, one thread each: as many at once as
// there are loops (one per core) are each served on a thread of its own.
TEST(HTTPServerTest, SpreadsConnectionsOverItsLoopsInTurn) {
  const std::size_t loops = std::max(2u, std::thread::hardware_concurrency());
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> arrived{0};
  RunningServer s;
  // Nobody is answered before everybody has arrived, so that each holds its thread.
  s.route("*", [&](Request) -> Awaitable<Response> {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    ++arrived;
    const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
    while (arrived < loops && std::chrono::steady_clock::now() < giveUp) co_await sleepFor(1ms);
    co_return Response{200, {}, "ok"};
  });
  s.start();

  // One after the other, each once the one before is being answered: every accept finds
  // no other connection waiting.
  std::vector<std::unique_ptr<RawClient>> connections;
  for (std::size_t i = 0; i < loops; ++i) {
    connections.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(connections.back()->send(get("/")));
    const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
    while (arrived <= i && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  }
  for (auto& connection : connections) {
    EXPECT_EQ(connection->readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), loops);
}

// At the cap a newcomer is served all the same: the connection that has waited longest on
// its client makes room, whether it sits idle between requests, sends its request a byte at
// a time, or does not take its answer. The other connections carry on.
TEST(HTTPServerTest, AtTheCapTheConnectionWaitingLongestOnItsClientMakesRoom) {
  const std::string big(16 * 1024 * 1024, 'b');  // far more than the sockets' buffers hold
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::string bigAnswer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n" + big;
  enum class Holder { idle, trickling, notReading };
  for (const auto holding : {Holder::idle, Holder::trickling, Holder::notReading}) {
    SCOPED_TRACE(static_cast<int>(holding));
    ServerLimits limits;
    limits.maxConnections = 4;
    limits.idleTimeout = 1h;  // only making room closes a connection here
    limits.readTimeout = 1h;
    RunningServer s(limits);
    s.route("/big", replyWith(big));
    s.route("*", replyWith("ok"));
    s.start();

    // One after the other, so that the first has waited longest.
    std::vector<std::unique_ptr<RawClient>> holders;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
      auto& holder = *holders.emplace_back(std::make_unique<RawClient>(s.port()));
      switch (holding) {
        case Holder::idle:
          ASSERT_TRUE(holder.send(get("/", "Connection: keep-alive\r\n")));
          ASSERT_TRUE(holder.readResponse());
          break;
        case Holder::trickling: ASSERT_TRUE(holder.send("GET / HTTP/1.1\r\nX-Trickle: ")); break;
        case Holder::notReading:
          ASSERT_TRUE(holder.send(get("/big")));
          ASSERT_TRUE(holder.hearsWithin(10000));  // its answer is on its way
          break;
      }
    }
    std::atomic<bool> served{false};
    std::thread trickle([&] {
      while (holding == Holder::trickling && !served) {
        for (auto& holder : holders) holder->send("t");
        std::this_thread::sleep_for(10ms);
      }
    });
    EXPECT_EQ(exchange(s.port(), get("/")), ok);
    served = true;
    trickle.join();

    const auto& answer = holding == Holder::notReading ? bigAnswer : ok;
    const auto cut = holders.front()->readUntilClosed();  // nothing, or part of its answer
    ASSERT_TRUE(cut);
    EXPECT_LT(cut->size(), answer.size());
    EXPECT_TRUE(answer.starts_with(*cut));
    for (std::size_t i = 1; i < holders.size(); ++i) {
      SCOPED_TRACE(i);
      if (holding == Holder::idle) ASSERT_TRUE(holders[i]->send(get("/")));
      if (holding == Holder::trickling) ASSERT_TRUE(holders[i]->send("\r\n\r\n"));
      EXPECT_TRUE(holders[i]->readUntilClosed() == answer);  // not shown when it fails: it may be big
    }
  }
}

// Connections that arrive together are taken together, each against its kind's cap: of a
// burst beyond the cap, those that came first have waited longest and make room for the
// later ones, which are served.
TEST(HTTPServerTest, ABurstBeyondTheCapKeepsTheLatestArrivals) {
  ServerLimits limits;
  limits.maxConnections = 4;
  limits.idleTimeout = 1h;  // only making room closes a connection here
  limits.readTimeout = 1h;
  RunningServer s(limits);
  s.route("*", replyWith("ok"));
  s.start();

  constexpr std::size_t arriving = 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < arriving; ++i) clients.push_back(std::make_unique<RawClient>(s.port()));
  for (std::size_t i = 0; i < arriving - limits.maxConnections; ++i) {
    EXPECT_EQ(clients[i]->readUntilClosed(), "") << i;
  }
  for (std::size_t i = arriving - limits.maxConnections; i < arriving; ++i) {
    ASSERT_TRUE(clients[i]->send(get("/")));
    EXPECT_EQ(clients[i]->readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        << i;
  }
}

// A connection whose handler is at work is never closed to make room: while every
// connection's is, a newcomer is turned away at once, and the answers go out in full.
TEST(HTTPServerTest, AConnectionBeingAnsweredIsNotClosedToMakeRoom) {
  std::atomic<int> answering{0};
  std::atomic<bool> released{false};
  ServerLimits limits;
  limits.maxConnections = 2;
  RunningServer s(limits);
  s.route("*", [&](Request) -> Awaitable<Response> {
    ++answering;
    while (!released) co_await sleepFor(1ms);
    co_return Response{200, {}, "held"};
  });
  s.start();

  RawClient first(s.port());
  RawClient second(s.port());
  ASSERT_TRUE(first.send(get("/")));
  ASSERT_TRUE(second.send(get("/")));
  const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
  while (answering < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(answering, 2);
  EXPECT_EQ(exchange(s.port(), get("/")), "");
  released = true;
  for (auto* client : {&first, &second}) {
    EXPECT_EQ(client->readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nheld");
  }
}

// An idle connection, new or kept, is closed after the idle time-out; a request once begun
// has the whole read time-out to arrive.
TEST(HTTPServerTest, IdleConnectionsEndSoonerThanRequestsInProgress) {
  ServerLimits limits;
  // Long enough that the bytes a client sends right after it connects arrive within it,
  // even when its thread runs late on a busy machine.
  limits.idleTimeout = 2s;
  limits.readTimeout = 1h;
  RunningServer s(limits);
  s.route("*", replyWith("ok"));
  s.start();

  RawClient slow(s.port());
  ASSERT_TRUE(slow.send("GET / HT"));
  RawClient silent(s.port());
  EXPECT_EQ(silent.readUntilClosed(), "");
  RawClient kept(s.port());
  ASSERT_TRUE(kept.send(get("/", "Connection: keep-alive\r\n")));
  ASSERT_TRUE(kept.readResponse());
  EXPECT_EQ(kept.readUntilClosed(), "");
  // By now the slow request has gone on longer than two idle time-outs.
  ASSERT_TRUE(slow.send("TP/1.1\r\n\r\n"));
  EXPECT_EQ(slow.readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(HTTPServerTest, ServesIPv6LoopbackToo) {
  RunningServer s;
  s.route("*", replyWith("v6"));
  s.start();
  std::unique_ptr<RawClient> client;
  try {
    client = std::make_unique<RawClient>(s.port(), AF_INET6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  client->send(get("/"));
  EXPECT_EQ(client->readUntilClosed(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nv6");
}

TEST(HTTPServerTest, WaitUntilListeningReturnsOnceListening) {
  RunningServer s;
  auto waiting = spawn(s.server->waitUntilListening(60));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  s.start();
  EXPECT_NO_THROW(waiting.get());
  EXPECT_NO_THROW(await(s.server->waitUntilListening(0)));
  EXPECT_NE(s.port(), 0);
}

TEST(HTTPServerTest, WaitUntilListeningTimesOut) {
  auto server = HTTPServer::create(0);
  for (auto [seconds, shown] : {std::pair{0.05, "0.05"}, std::pair{0.0, "0.0"}}) {
    auto waiting = spawn(server->waitUntilListening(seconds));
    EXPECT_EQ(failureText<TimeoutError>(waiting),
              std::string("Task timed out before completion. Timeout: ") + shown + " seconds.");
  }
}

TEST(HTTPServerTest, WaitUntilListeningEndsWhenItsTaskIsCancelled) {
  auto server = HTTPServer::create(0);
  std::promise<std::exception_ptr> outcome;
  std::promise<void> waiting;
  Task task = spawnTask(asio::make_strand(backgroundPool()), [&]() -> Awaitable<void> {
    waiting.set_value();
    try {
      co_await server->waitUntilListening(3600);
      outcome.set_value(nullptr);
    } catch (...) {
      outcome.set_value(std::current_exception());
    }
  });
  waiting.get_future().wait();
  task.cancel();
  auto ended = outcome.get_future();
  ASSERT_EQ(ended.wait_for(safetyLimit), std::future_status::ready);
  EXPECT_TRUE(isCancellationError(ended.get()));
}

TEST(HTTPServerTest, StopEndsStartAndClosesConnections) {
  auto server = HTTPServer::create(0);
  await(server->addRoute(Route("/slow"), [](Request) -> Awaitable<Response> {
    co_await sleepFor(1h);
    co_return Response{};
  }));
  await(server->addRoute(Route("*"), replyWith("ok")));
  EXPECT_NO_THROW(await(server->stop(1)));  // not listening: nothing to do

  auto served = spawn(server->start());
  await(server->waitUntilListening(5));
  RawClient idle(server->port());
  idle.send(get("/", "Connection: keep-alive\r\n"));
  ASSERT_TRUE(idle.readResponse());
  RawClient waiting(server->port());
  waiting.send(get("/slow"));

  await(server->stop(5));
  ASSERT_EQ(served.wait_for(safetyLimit), std::future_status::ready);
  EXPECT_TRUE(failureText<boost::system::system_error>(served));
  EXPECT_EQ(idle.readUntilClosed(), "");
  EXPECT_EQ(waiting.readUntilClosed(), "");
  EXPECT_NO_THROW(await(server->stop(1)));
}

// Connections that have ended are no longer waited for: stopping after many of them have
// come and gone ends start() as soon as the open ones have closed.
TEST(HTTPServerTest, StopWaitsOnlyForConnectionsStillOpen) {
  ServerLimits limits;
  limits.maxConnections = 2;  // more connections come and go than the cap holds
  RunningServer s(limits);
  s.route("*", replyWith("ok"));
  s.start();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(exchange(s.port(), get("/")), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
  RawClient open(s.port());
  ASSERT_TRUE(open.send(get("/", "Connection: keep-alive\r\n")));
  ASSERT_TRUE(open.readResponse());

  await(s.server->stop(0));
  const auto ended = s.served.wait_for(safetyLimit);
  if (ended != std::future_status::ready) s.served = {};  // not to be waited for again at the end
  ASSERT_EQ(ended, std::future_status::ready);
  EXPECT_TRUE(failureText<boost::system::system_error>(s.served));
  EXPECT_EQ(open.readUntilClosed(), "");
}

TEST(HTTPServerTest, CancellingTheStartTaskStopsTheServer) {
  auto server = HTTPServer::create(0);
  std::promise<std::exception_ptr> outcome;
  Task task = spawnTask(asio::make_strand(backgroundPool()), [&]() -> Awaitable<void> {
    try {
      co_await server->start();
      outcome.set_value(nullptr);
    } catch (...) {
      outcome.set_value(std::current_exception());
    }
  });
  await(server->waitUntilListening(5));
  RawClient idle(server->port());
  idle.send(get("/", "Connection: keep-alive\r\n"));
  ASSERT_TRUE(idle.readResponse());  // 404: no routes

  task.cancel();
  auto ended = outcome.get_future();
  ASSERT_EQ(ended.wait_for(safetyLimit), std::future_status::ready);
  EXPECT_TRUE(isCancellationError(ended.get()));
  EXPECT_EQ(idle.readUntilClosed(), "");
}

TEST(HTTPServerTest, ABusyPortFailsStartAtOnce) {
  RunningServer holder;
  holder.start();

  auto second = HTTPServer::create(holder.port());
  auto waiting = spawn(second->waitUntilListening(0.5));
  auto started = spawn(second->start());
  ASSERT_EQ(started.wait_for(safetyLimit), std::future_status::ready);
  try {
    started.get();
    ADD_FAILURE() << "start() succeeded on a busy port";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(asio::error::address_in_use)) << e.what();
  }
  // A failed start leaves a pending wait to run its course.
  EXPECT_EQ(failureText<TimeoutError>(waiting), "Task timed out before completion. Timeout: 0.5 seconds.");
}

// The join of the connection loops waits for a handler still at work (here it holds its
// loop's thread until the test lets it go), and the next connection starts the loops again.
TEST(HTTPServerTest, JoiningTheConnectionLoopsWaitsForHandlersAndTheNextConnectionRestartsThem) {
  RunningServer s;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handlerEnded{false};
  s.route("/busy", [&entered, released, &handlerEnded](Request) -> Awaitable<Response> {
    entered.set_value();
    released.wait();
    handlerEnded = true;
    co_return Response{200, {}, "done"};
  });
  s.route("*", replyWith("again"));
  s.start();

  std::optional<std::string> answer;
  std::thread client([&] { answer = exchange(s.port(), get("/busy")); });
  entered.get_future().wait();
  auto joined = std::async(std::launch::async,
                           [] { return joinConnectionLoops(std::chrono::steady_clock::now() + safetyLimit); });
  release.set_value();
  ASSERT_EQ(joined.wait_for(safetyLimit * 2), std::future_status::ready);
  EXPECT_TRUE(joined.get());
  EXPECT_TRUE(handlerEnded);
  client.join();
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");

  EXPECT_EQ(exchange(s.port(), get("/")), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nagain");
}

}  // namespace
}  // namespace tarn::http
