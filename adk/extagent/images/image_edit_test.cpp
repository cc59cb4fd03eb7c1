#include "adk/extagent/images/image_edit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

namespace adk::extagent::common {
namespace {

std::string canvasOutput(std::string_view id, std::string_view status = "succeeded",
                         std::string_view schema = "image-canvas/v1", bool ok = true) {
  return base::Sprintf(R"({"schema":%q,"ok":%t,"request_id":"r1","data":{"task_id":%q,"status":%q}})", schema,
                       ok, id, status);
}

TEST(ImageEditDelivery, SucceededTaskIDs) {
  struct Case {
    std::string name, out;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"succeeded", canvasOutput("123"), {"123"}},
      {"blanks around id and output", "\n  " + canvasOutput(" 123 ") + "\n\n", {"123"}},
      {"largest id", canvasOutput("18446744073709551615"), {"18446744073709551615"}},
      {"overflow", canvasOutput("18446744073709551616"), {}},
      {"leading zero", canvasOutput("00123"), {}},
      {"letter", canvasOutput("12a"), {}},
      {"empty id", canvasOutput(""), {}},
      {"other status", canvasOutput("123", "running"), {}},
      {"other schema", canvasOutput("123", "succeeded", "image-canvas/v2"), {}},
      {"not ok", canvasOutput("123", "succeeded", "image-canvas/v1", false), {}},
      {"trailing object", canvasOutput("123") + "{}", {}},
      {"trailing text", canvasOutput("123") + " done", {}},
      {"leading text", "result: " + canvasOutput("123"), {}},
      {"no data", R"({"schema":"image-canvas/v1","ok":true})", {}},
      {"numeric id",
       R"({"schema":"image-canvas/v1","ok":true,"data":{"task_id":123,"status":"succeeded"}})",
       {}},
      {"empty", "  ", {}},
      {"not JSON", "{oops", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SucceededTaskIDs(c.out), c.want) << c.name;
}

class fakeImageEditResolver : public ImageEditTaskResolver {
 public:
  std::function<base::Result<std::optional<ImageEditDelivery>>(const base::Context&, const std::string&)> fn;
  std::atomic<int> calls{0};
  base::Result<std::optional<ImageEditDelivery>> ResolveImageEditTask(const base::Context& ctx,
                                                                      const std::string& id) override {
    ++calls;
    return fn(ctx, id);
  }
};

ImageEditDelivery twoImages(const std::string& id) {
  return {id,
          "remove_background",
          "",
          {{"https://cdn.example/a.png", 640, 480, "png", true},
           {"https://cdn.example/b.jpg", 10, 20, "jpeg", false}}};
}

struct emittedEvents {
  std::mutex mu;
  std::vector<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>> events;
  EmitFunc fn() {
    return [this](std::shared_ptr<const rer_over::ollmagent::agui::v3::Event> e) {
      std::lock_guard l(mu);
      events.push_back(std::move(e));
    };
  }
};

TEST(ImageEditDelivery, EmitsOnePairPerTaskAndState) {
  fakeImageEditResolver resolver;
  resolver.fn = [](const base::Context&,
                   const std::string& id) -> base::Result<std::optional<ImageEditDelivery>> {
    return twoImages(id);
  };
  emittedEvents got;
  int next = 100;
  const IDFunc ids = [&] { return std::to_string(next++); };
  SharedState state;
  const base::Context bg;

  EXPECT_EQ(EmitImageEditResults(bg, got.fn(), ids, "p7", &resolver, &state, canvasOutput("42")), 1);
  ASSERT_EQ(got.events.size(), 2u);
  const auto* start = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentStart>(got.events[0].get());
  const auto* end = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentEnd>(got.events[1].get());
  ASSERT_TRUE(start && end);
  EXPECT_EQ(start->ID, "100");
  EXPECT_EQ(end->ID, "100");
  EXPECT_EQ(start->ParentID, "p7");
  EXPECT_EQ(end->ParentID, "p7");
  EXPECT_EQ(start->Type, "c_image_edit_result");
  EXPECT_EQ(end->Type, "c_image_edit_result");
  EXPECT_EQ(std::get<rer_over::ollmagent::agui::v3::RawJSON>(start->Payload).Bytes, R"({"task_id":"42"})");
  EXPECT_EQ(
      std::get<rer_over::ollmagent::agui::v3::RawJSON>(end->FullContent).Bytes,
      R"({"task_id":"42","operation":"remove_background","images":[)"
      R"({"url":"https://cdn.example/a.png","width":640,"height":480,"format":"png","has_alpha":true},)"
      R"({"url":"https://cdn.example/b.jpg","width":10,"height":20,"format":"jpeg","has_alpha":false}]})");

  // The same task again in this agent instance: nothing; without a state: every time.
  EXPECT_EQ(EmitImageEditResults(bg, got.fn(), ids, "p7", &resolver, &state, canvasOutput("42")), 0);
  EXPECT_EQ(got.events.size(), 2u);
  EXPECT_EQ(EmitImageEditResults(bg, got.fn(), ids, "p7", &resolver, nullptr, canvasOutput("42")), 1);
  EXPECT_EQ(EmitImageEditResults(bg, got.fn(), ids, "p7", &resolver, nullptr, canvasOutput("42")), 1);
  EXPECT_EQ(got.events.size(), 6u);
  EXPECT_EQ(EmitImageEditResults(bg, got.fn(), ids, "p7", nullptr, nullptr, canvasOutput("42")), 0);
}

TEST(ImageEditDelivery, ConcurrentReportsOfOneTaskEmitOnce) {
  fakeImageEditResolver resolver;
  resolver.fn = [](const base::Context&,
                   const std::string& id) -> base::Result<std::optional<ImageEditDelivery>> {
    return twoImages(id);
  };
  emittedEvents got;
  std::atomic<int> next{1};
  const IDFunc ids = [&] { return std::to_string(next++); };
  SharedState state;
  std::atomic<int> total{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        total +=
            EmitImageEditResults(base::Context(), got.fn(), ids, "p", &resolver, &state, canvasOutput("9"));
      });
    }
  }
  EXPECT_EQ(total.load(), 1);
  EXPECT_EQ(got.events.size(), 2u);
}

TEST(ImageEditDelivery, SkipReasons) {
  struct Case {
    std::string name;
    base::Result<std::optional<ImageEditDelivery>> answer;
    std::string reason;
  };
  const Case cases[] = {
      {"not deliverable",
       std::unexpected(base::Errorf("%w: status %q", ErrImageEditTaskNotDeliverable, "running")),
       "not_deliverable"},
      {"no images error", std::unexpected(ErrImageEditTaskNoImages), "empty_images"},
      {"canceled", std::unexpected(base::Errorf("resolve image edit task: %w", base::Canceled)), "canceled"},
      {"other error", std::unexpected(base::New("connection refused")), "query_failed"},
      {"no delivery", std::optional<ImageEditDelivery>(), "not_deliverable"},
      {"other task", std::optional<ImageEditDelivery>(twoImages("43")), "unknown"},
      {"empty images", std::optional<ImageEditDelivery>(ImageEditDelivery{"42", "op", "", {}}),
       "empty_images"},
  };
  for (const auto& c : cases) {
    fakeImageEditResolver resolver;
    resolver.fn = [&](const base::Context&, const std::string&) { return c.answer; };
    emittedEvents got;
    int n = 0;
    const std::string log = testsupport::CaptureLog([&] {
      n = EmitImageEditResults(
          base::Context(), got.fn(), [] { return std::string("1"); }, "p", &resolver, nullptr,
          canvasOutput("42"));
    });
    EXPECT_EQ(n, 0) << c.name;
    EXPECT_TRUE(got.events.empty()) << c.name;
    EXPECT_NE(log.find("skip image edit delivery, task_id=42 reason=" + c.reason), std::string::npos)
        << c.name << ": " << log;
  }
}

TEST(ImageEditDelivery, SlowResolverTimesOutAfterEightSeconds) {
  base::FakeClock clock;
  fakeImageEditResolver resolver;
  testsupport::Gate entered;
  base::Context seen;
  resolver.fn = [&](const base::Context& ctx,
                    const std::string&) -> base::Result<std::optional<ImageEditDelivery>> {
    seen = ctx;
    entered.Open();
    if (!ctx.Done().WaitFor(testsupport::kWaitBound)) return std::unexpected(base::New("never timed out"));
    return std::unexpected(base::Errorf("resolve image edit task: %w", ctx.Err()));
  };
  emittedEvents got;
  int n = -1;
  const std::string log = testsupport::CaptureLog([&] {
    std::jthread run([&] {
      n = EmitImageEditResults(
          base::Context(), got.fn(), [] { return std::string("1"); }, "p", &resolver, nullptr,
          canvasOutput("42"), clock);
    });
    ASSERT_TRUE(entered.Wait());
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(std::chrono::milliseconds(7999));
    EXPECT_FALSE(seen.Done().Fired()) << "the limit is eight seconds";
    clock.Advance(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(got.events.empty());
  EXPECT_NE(log.find("reason=timeout"), std::string::npos) << log;
}

}  // namespace
}  // namespace adk::extagent::common
