#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/ws_peer.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

namespace asrMetrics = ::rer_over::pkg::metrics::api;

// The provider payload of these tests: {"frames":[{"text":"a","final":true}, ...]}.
struct asrTestFrame {
  std::string Text;
  bool Final = false;
  static constexpr std::string_view kRecordName = "asrTestFrame";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("final", s.Final);
  }
};
struct asrTestPayload {
  std::vector<asrTestFrame> Frames;
  static constexpr std::string_view kRecordName = "asrTestPayload";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("frames", s.Frames);
  }
};

llm::ParseASRResultFunc asrTestParser() {
  return [](std::string_view raw) -> base::Result<std::vector<llm::ASRFrameResultPtr>> {
    auto p = base::record::Decode<asrTestPayload>(raw);
    if (!p) return std::unexpected(p.error());
    std::vector<llm::ASRFrameResultPtr> out;
    for (const auto& f : p->Frames) out.push_back(llm::NewASRFrameResult(f.Text, f.Final, 0, 0));
    return out;
  };
}

// asrMessage is a gateway message whose payload holds the frames (text, final).
std::string asrMessage(std::vector<std::pair<std::string, bool>> frames, bool final = false,
                       std::string code = "Success") {
  std::string payload = R"({"frames":[)";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) payload += ",";
    payload +=
        R"({"text":")" + frames[i].first + R"(","final":)" + (frames[i].second ? "true" : "false") + "}";
  }
  payload += "]}";
  return R"({"code":")" + code +
         R"(","message":"m","task_id":"t","external_id":"x","extended_resp_fields":)" + payload +
         R"(,"final":)" + (final ? "true" : "false") + "}";
}

// asrSteps is a peer script: take the audio up to the end message, then send these messages.
std::string asrSteps(const std::vector<std::string>& messages, const std::string& last) {
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back({{"recv_until", R"({"type":"end"})"}});
  for (const auto& m : messages) steps.push_back({{"send", m}});
  auto script = base::json::Parse(last);
  steps.push_back(script.value_or(nlohmann::json()));
  nlohmann::json all = {{"steps", steps}};
  return base::json::Marshal(all);
}

// chunkedReader hands out a source in reads of at most n bytes.
class chunkedReader final : public base::Reader {
 public:
  chunkedReader(std::string data, size_t n) : data_(std::move(data)), n_(n) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ == data_.size()) return std::unexpected(base::ErrEOF);
    const size_t k = std::min({n_, buf.size(), data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t n_;
  size_t off_ = 0;
};

class ASRModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::ASRModel> asrModel(const std::string& endpoint, int maxFrameSize = 0) {
    cli = std::make_shared<Client>(ClientOptions{.Endpoint = endpoint, .Token = "tok", .Clock = &clock});
    llm::ModelConfigFields f{.kind = "asr", .name = "asr-m", .provider = "p"};
    f.maxFrameSize = maxFrameSize;
    f.buildASRParametersFunc = [](llm::JSONMap& m, const llm::ASRParameters& p) {
      m["lang"] = p.Language;
    };
    f.parseASRResultFactory = [] { return asrTestParser(); };
    return cli->ASRModel(llm::ModelConfig(std::move(f)));
  }
  // peerEndpoint is the peer's address as the gateway client is configured: over HTTP.
  static std::string peerEndpoint(const testsupport::WebSocketPeer& peer) {
    return "http://127.0.0.1:" + std::to_string(peer.Port());
  }
  static nlohmann::json report(testsupport::WebSocketPeer& peer) {
    auto doc = base::json::Parse(peer.NextReport());
    EXPECT_OK(doc);
    return doc.value_or(nlohmann::json());
  }
  static const llm::Error& asrFailure(const base::Error& err) {
    static const llm::Error none;
    const auto* e = base::As<llm::Error>(err);
    EXPECT_NE(e, nullptr) << err.Text();
    return e ? *e : none;
  }

  base::FakeClock clock;
  std::shared_ptr<Client> cli;
  const base::Context ctx = pkg::logs::InjectContext(base::Context::Background(), "asr", "trace-1");
};

TEST_F(ASRModelTest, HandshakeQueryHeadersAndFrames) {
  auto peer = testsupport::WebSocketPeer::Start(asrSteps({}, R"({"close":1000})"));
  ASSERT_NE(peer, nullptr);
  llm::ASRParameters p;
  p.Language = "zh";
  p.UserID = "u1";
  p.ProductName = "prod";
  p.IntentionCode = "ic";
  p.BillingToken = "bill";
  p.Language = "zh";
  chunkedReader audio(std::string(20000, 'a'), 3000);
  auto got = asrModel(peerEndpoint(*peer))->Recognize(ctx, audio, p);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "");
  auto r = report(*peer);
  EXPECT_EQ(r["path"], "/api/v2/ws/audio2text?req=" +
                           base::QueryEscape(
                               R"({"provider":"p","model":"asr-m","extended_ws_arguments":{"lang":"zh"}})"));
  const auto& h = r["headers"];
  // Header names are compared without regard to case, as HTTP has them.
  auto header = [&h](std::string_view name) {
    for (const auto& [k, v] : h.items())
      if (base::EqualFold(k, name)) return v.get<std::string>();
    return std::string("<absent>");
  };
  EXPECT_EQ(header("Authorization"), "Bearer tok") << base::json::Marshal(h);
  EXPECT_EQ(header("X-Client-Request-ID"), "trace-1");
  EXPECT_EQ(header("X-Client-Product"), "VELO");
  EXPECT_EQ(header("AI-Gateway-Uid"), "u1");
  EXPECT_EQ(header("AI-Gateway-Product-Name"), "prod");
  EXPECT_EQ(header("Ai-Gateway-Intention-Code"), "ic");
  for (const char* absent :
       {"AI-Gateway-Company-Id", "AI-Gateway-Billing-Token", "Ai-Gateway-Language", "X-Client-IP"})
    EXPECT_EQ(header(absent), "<absent>") << absent;
  std::vector<int> sizes;
  for (const auto& m : r["received"]) sizes.push_back(m["size"].get<int>());
  EXPECT_EQ(sizes, (std::vector<int>{3000, 3000, 3000, 3000, 3000, 3000, 2000, 14}));
  EXPECT_EQ(r["received"].back()["text"], R"({"type":"end"})");

  // The default frame is 8192 bytes; a company id is sent when set.
  auto second = testsupport::WebSocketPeer::Start(asrSteps({}, R"({"close":1000})"));
  ASSERT_NE(second, nullptr);
  p.CompanyID = "c9";
  chunkedReader whole(std::string(20000, 'b'), 1 << 20);
  ASSERT_OK(asrModel(peerEndpoint(*second))->Recognize(ctx, whole, p));
  auto r2 = report(*second);
  EXPECT_EQ(r2["headers"].value("Ai-Gateway-Company-Id", std::string("<absent>")), "c9");
  sizes.clear();
  for (const auto& m : r2["received"]) sizes.push_back(m["size"].get<int>());
  EXPECT_EQ(sizes, (std::vector<int>{8192, 8192, 3616, 14}));
}

TEST_F(ASRModelTest, RecognizeJoinsFinalTexts) {
  auto peer = testsupport::WebSocketPeer::Start(
      asrSteps({asrMessage({{"a", true}, {"partial", false}}), R"({"code":"Success","final":false})",
                asrMessage({{"b", true}})},
               R"({"close":1000})"));
  ASSERT_NE(peer, nullptr);
  chunkedReader audio("pcm", 3);
  auto got = asrModel(peerEndpoint(*peer))->Recognize(ctx, audio, {});
  ASSERT_OK(got);
  EXPECT_EQ(*got, "ab");
  report(*peer);
}

TEST_F(ASRModelTest, EndsAndFailuresOfTheStream) {
  const struct {
    std::string name;
    std::vector<std::string> messages;
    std::string last;
    std::string code;
  } cases[] = {
      {"going away ends", {}, R"({"close":1001})", ""},
      {"dropped connection ends", {}, R"({"drop":true})", ""},
      {"final message ends", {asrMessage({}, true)}, R"({"wait_closed":true})", ""},
      {"server error", {}, R"({"close":1011})", "WebSocketReadError"},
      {"not a record", {"[1,2]"}, R"({"wait_closed":true})", "WebSocketReadError"},
      {"bad payload",
       {R"({"code":"Success","extended_resp_fields":{"frames":"x"}})"},
       R"({"wait_closed":true})",
       "ParseResultError"},
  };
  for (const auto& c : cases) {
    auto peer = testsupport::WebSocketPeer::Start(asrSteps(c.messages, c.last));
    ASSERT_NE(peer, nullptr);
    auto stream = asrModel(peerEndpoint(*peer))->RecognizeStream(ctx, {});
    ASSERT_OK(stream);
    ASSERT_OK((*stream)->SendEnd());
    auto got = (*stream)->ReadResult();
    ASSERT_FALSE(got) << c.name;
    if (c.code.empty()) {
      EXPECT_TRUE(base::Is(got.error(), base::ErrEOF)) << c.name << ": " << got.error().Text();
    } else {
      EXPECT_EQ(asrFailure(got.error()).Code, c.code) << c.name;
      // The cause stays: the next read gives it without touching the connection.
      EXPECT_EQ((*stream)->ReadEvent().error().Text(), asrFailure(got.error()).InnerErr.Text()) << c.name;
    }
    EXPECT_OK((*stream)->Close());
    report(*peer);
  }
}

TEST_F(ASRModelTest, NonFinalResultsOnlyFromReadEvent) {
  auto peer = testsupport::WebSocketPeer::Start(
      asrSteps({asrMessage({{"par", false}, {"", false}}), asrMessage({{"tial", false}}, true)},
               R"({"wait_closed":true})"));
  ASSERT_NE(peer, nullptr);
  auto stream = asrModel(peerEndpoint(*peer))->RecognizeStream(ctx, {});
  ASSERT_OK(stream);
  ASSERT_OK((*stream)->SendEnd());
  auto events = (*stream)->ReadEvent();
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->at(0)->Text(), "par");
  EXPECT_FALSE(events->at(0)->IsFinal());
  auto rest = (*stream)->ReadResult();  // the final message holds no final text: the end
  ASSERT_FALSE(rest);
  EXPECT_TRUE(base::Is(rest.error(), base::ErrEOF));
  EXPECT_OK((*stream)->Close());
  report(*peer);
}

// A message without the success code is a model error, counted once per message.
TEST_F(ASRModelTest, GatewayCodeIsAModelError) {
  auto backend = std::make_shared<asrMetrics::RecordingFactory>();
  const bool counting = !asrMetrics::SetBackend(backend);
  auto peer = testsupport::WebSocketPeer::Start(
      asrSteps({R"({"message":"quota","task_id":"t7","external_id":"x7"})"}, R"({"wait_closed":true})"));
  ASSERT_NE(peer, nullptr);
  auto stream = asrModel(peerEndpoint(*peer))->RecognizeStream(ctx, {});
  ASSERT_OK(stream);
  ASSERT_OK((*stream)->SendEnd());
  auto got = (*stream)->ReadResult();
  ASSERT_FALSE(got);
  const llm::Error& e = asrFailure(got.error());
  EXPECT_EQ(e.Code, "ASRModelError");
  EXPECT_EQ(e.Message, "quota");
  EXPECT_EQ(e.TaskID, "t7");
  EXPECT_EQ(e.ExternalID, "x7");
  const auto* inner = base::As<llm::Error>(e.InnerErr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Code, "");
  if (counting) {
    bool counted = false;
    for (const auto& line : backend->Take())
      counted = counted || line == "add webdesk_asr_error_total 1 {asr-m,p,,ASRModelError}";
    EXPECT_TRUE(counted);
  }
  EXPECT_OK((*stream)->Close());
  report(*peer);
}

// After the end of audio every wait is bounded; before it a read waits however long it takes.
TEST_F(ASRModelTest, ReadTimeoutOnlyAfterTheEnd) {
  auto peer = testsupport::WebSocketPeer::Start(R"({"steps":[{"wait_closed":true}]})");
  ASSERT_NE(peer, nullptr);
  auto model = asrModel(peerEndpoint(*peer));
  auto stream = model->RecognizeStream(ctx, {});
  ASSERT_OK(stream);
  base::Result<std::string> got;
  std::thread early([&] { got = (*stream)->ReadResult(); });
  clock.Advance(std::chrono::hours(1));
  EXPECT_OK((*stream)->Close());
  early.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(asrFailure(got.error()).Code, "WebSocketReadError");  // closed, not timed out

  auto late = model->RecognizeStream(ctx, {});
  ASSERT_OK(late);
  ASSERT_OK((*late)->SendEnd());
  testsupport::Gate done;
  std::thread reader([&] {
    got = (*late)->ReadResult();
    done.Open();
  });
  // The reader sets its own deadline when it starts waiting: move time on until it gives up.
  const auto until = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  do {
    clock.Advance(std::chrono::seconds(10));
  } while (!done.Wait(std::chrono::milliseconds(50)) && std::chrono::steady_clock::now() < until);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read timeout");
  EXPECT_EQ((*late)->ReadResult().error().Text(), "read timeout");
  EXPECT_OK((*late)->Close());
}

TEST_F(ASRModelTest, RefusedHandshakeCarriesTheGatewayError) {
  auto peer = testsupport::WebSocketPeer::Start(
      R"({"reject":{"status":429,"headers":{"Retry-After":"2"},"body":"{\"code\":\"Busy\",\"message\":\"later\"}"}})");
  ASSERT_NE(peer, nullptr);
  auto got = asrModel(peerEndpoint(*peer))->RecognizeStream(ctx, {});
  ASSERT_FALSE(got);
  const llm::Error& e = asrFailure(got.error());
  EXPECT_EQ(e.Code, "WebSocketError");
  const auto* inner = base::As<llm::Error>(e.InnerErr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Code, "Busy");
  EXPECT_EQ(inner->RetryAfterMs, 2000);
  EXPECT_EQ(e.Message, inner->Text());

  auto plain =
      testsupport::WebSocketPeer::Start(R"({"reject":{"status":500,"body":"{\"message\":\"no code\"}"}})");
  ASSERT_NE(plain, nullptr);
  auto dialErr = asrModel(peerEndpoint(*plain))->RecognizeStream(ctx, {});
  ASSERT_FALSE(dialErr);
  EXPECT_EQ(asrFailure(dialErr.error()).Message, "websocket: bad handshake");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
