#include "rer-over/ollmagent/llm/media.h"

#include "base/fmt.h"
#include "base/json.h"

namespace rer_over::ollmagent::llm {

namespace {

base::Error invalidModel(std::string message) {
  Error e;
  e.Code = std::string(CodeInvalidModel);
  e.Message = std::move(message);
  return NewError(std::move(e));
}

class asrFrameResult final : public ASRFrameResult {
 public:
  asrFrameResult(std::string text, bool isFinal, int64_t startTime, int64_t endTime)
      : text_(std::move(text)), isFinal_(isFinal), startTime_(startTime), endTime_(endTime) {}
  int64_t EndTime() const override { return endTime_; }
  bool IsFinal() const override { return isFinal_; }
  int64_t StartTime() const override { return startTime_; }
  std::string Text() const override { return text_; }

 private:
  std::string text_;
  bool isFinal_;
  int64_t startTime_, endTime_;
};

class invalidImageModel final : public ImageModel {
 public:
  explicit invalidImageModel(std::string name) : name_(std::move(name)) {}
  base::Result<std::vector<std::shared_ptr<const Image>>> Image2Image(const base::Context&,
                                                                      const ImageParameters&) override {
    return std::unexpected(invalidModel("invalid image model:" + name_));
  }
  std::string Name() const override { return name_; }
  base::Result<std::vector<std::shared_ptr<const Image>>> Text2Image(const base::Context&,
                                                                     const ImageParameters&) override {
    return std::unexpected(invalidModel("invalid image model:" + name_));
  }

 private:
  std::string name_;
};

class invalidImageEditModel final : public ImageEditModel {
 public:
  explicit invalidImageEditModel(std::string name) : name_(std::move(name)) {}
  base::Result<ImageEditResult> EditImage(const base::Context&, const ImageEditRequest&) override {
    return std::unexpected(invalidModel("invalid image edit model:" + name_));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class invalidSearchModel final : public SearchModel {
 public:
  explicit invalidSearchModel(std::string name) : name_(std::move(name)) {}
  base::Result<SearchResponse> SearchReferences(const base::Context&, const std::vector<Message>&,
                                                const SearchParameters&) override {
    return std::unexpected(invalidModel("invalid search model: " + name_));
  }

 private:
  std::string name_;
};

class invalidImageSearchModel final : public ImageSearchModel {
 public:
  explicit invalidImageSearchModel(std::string name) : name_(std::move(name)) {}
  base::Result<ImageSearchResponse> SearchImages(const base::Context&, const std::vector<Message>&,
                                                 const ImageSearchParameters&) override {
    return std::unexpected(invalidModel("invalid image search model: " + name_));
  }

 private:
  std::string name_;
};

class invalidVideoModel final : public VideoModel {
 public:
  explicit invalidVideoModel(std::string name) : name_(std::move(name)) {}
  base::Result<VideoTask> CreateTask(const base::Context&, const VideoParameters&) override {
    return std::unexpected(invalidModel("invalid video model: " + name_));
  }
  base::Result<VideoTaskResult> GetTask(const base::Context&, std::string_view,
                                        const GatewayParameters&) override {
    return std::unexpected(invalidModel("invalid video model: " + name_));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class invalidASRFileModel final : public ASRFileModel {
 public:
  explicit invalidASRFileModel(std::string name) : name_(std::move(name)) {}
  base::Result<ASRFileTask> CreateTask(const base::Context&, const ASRFileParameters&) override {
    return std::unexpected(invalidModel("invalid asr file model: " + name_));
  }
  base::Result<ASRFileTaskResult> GetTask(const base::Context&, std::string_view,
                                          const GatewayParameters&) override {
    return std::unexpected(invalidModel("invalid asr file model: " + name_));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class errorTTSStream final : public TTSStream {
 public:
  explicit errorTTSStream(base::Error err) : err_(std::move(err)) {}
  base::Error Close() override { return {}; }
  TTSChunk Delta() override { return TTSChunk{.Audio = {}, .Err = err_}; }

 private:
  base::Error err_;
};

class invalidTTSModel final : public TTSModel {
 public:
  explicit invalidTTSModel(std::string name) : name_(std::move(name)) {}
  base::Result<TTSResult> Generate(const base::Context&, std::string_view, const TTSParameters&) override {
    return std::unexpected(invalidModel("invalid tts model:" + name_));
  }
  std::unique_ptr<TTSStream> GenerateStream(const base::Context&, std::string_view,
                                            const TTSParameters&) override {
    return std::make_unique<errorTTSStream>(invalidModel("invalid tts model:" + name_));
  }

 private:
  std::string name_;
};

class invalidEmbeddingModel final : public EmbeddingModel {
 public:
  explicit invalidEmbeddingModel(std::string name) : name_(std::move(name)) {}
  base::Result<EmbeddingResult> Embed(const base::Context&, const EmbeddingParameters&) override {
    return std::unexpected(invalidModel("invalid embedding model:" + name_));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class invalidASRModel final : public ASRModel {
 public:
  base::Result<std::string> Recognize(const base::Context&, base::Reader&, const ASRParameters&) override {
    return std::unexpected(invalidModel("invalid model"));
  }
  base::Result<std::unique_ptr<ASRStream>> RecognizeStream(const base::Context&,
                                                           const ASRParameters&) override {
    return std::unexpected(invalidModel("invalid model"));
  }
};

}  // namespace

namespace {

bool usageIsEmpty(const Usage& u) {
  return u.CompletionTokens == 0 && u.PromptTokens == 0 && u.TotalTokens == 0 && u.ReasoningTokens == 0 &&
         u.Credits == 0 && u.TaskID.empty() && !u.CacheTokens;
}

}  // namespace

void TTSResult::AppendJSON(std::string& out) const {
  out += "{\"audio_url\":";
  base::json::AppendString(out, AudioURL);
  if (!usageIsEmpty(Usage)) {
    out += ",\"usage\":";
    Usage.AppendJSON(out);
  }
  out += '}';
}

void ASRFileSegment::AppendJSON(std::string& out) const {
  base::json::Writer w;
  w.BeginObject()
      .Key("start_time_ms")
      .Int(StartTimeMs)
      .Key("end_time_ms")
      .Int(EndTimeMs)
      .Key("text")
      .String(Text);
  if (!SpeakerID.empty()) w.Key("speaker_id").String(SpeakerID);
  w.EndObject();
  out += w.str();
}

void SearchReference::AppendJSON(std::string& out) const {
  base::json::Writer w;
  w.BeginObject()
      .Key("id")
      .String(ID)
      .Key("source_type")
      .String(SourceType)
      .Key("site_name")
      .String(SiteName)
      .Key("title")
      .String(Title)
      .Key("summary")
      .String(Summary)
      .Key("publish_time")
      .String(PublishTime)
      .Key("url")
      .String(URL)
      .EndObject();
  out += w.str();
}

void ImageSearchImage::AppendJSON(std::string& out) const {
  base::json::Writer w;
  w.BeginObject().Key("id").String(ID).Key("image_url").String(ImageURL);
  if (!URL.empty()) w.Key("url").String(URL);
  w.Key("title").String(Title);
  if (!SiteName.empty()) w.Key("site_name").String(SiteName);
  if (!PublishTime.empty()) w.Key("publish_time").String(PublishTime);
  if (Width != 0) w.Key("width").Int(Width);
  if (Height != 0) w.Key("height").Int(Height);
  if (!Watermark.empty()) w.Key("watermark").String(Watermark);
  if (!BlurDes.empty()) w.Key("blur_des").String(BlurDes);
  w.EndObject();
  out += w.str();
}

ASRFrameResultPtr NewASRFrameResult(std::string text, bool isFinal, int64_t startTime, int64_t endTime) {
  return std::make_shared<const asrFrameResult>(std::move(text), isFinal, startTime, endTime);
}

base::Result<ASRFileOptions> NormalizeASRFileOptions(const ASRFileOptions& in) {
  ASRFileOptions out = in;
  if (out.SpeakerScene.empty()) out.SpeakerScene = "long_meeting";
  if (out.SpeakerScene != "short_audio" && out.SpeakerScene != "long_meeting" &&
      out.SpeakerScene != "long_non_meeting") {
    return std::unexpected(base::Errorf("unsupported speaker scene %q", out.SpeakerScene));
  }
  if (!out.SemanticSmoothing) out.SemanticSmoothing = true;
  return out;
}

std::shared_ptr<ImageModel> NewInvalidImageModel(std::string name) {
  return std::make_shared<invalidImageModel>(std::move(name));
}
std::shared_ptr<ImageEditModel> NewInvalidImageEditModel(std::string name) {
  return std::make_shared<invalidImageEditModel>(std::move(name));
}
std::shared_ptr<SearchModel> NewInvalidSearchModel(std::string name) {
  return std::make_shared<invalidSearchModel>(std::move(name));
}
std::shared_ptr<ImageSearchModel> NewInvalidImageSearchModel(std::string name) {
  return std::make_shared<invalidImageSearchModel>(std::move(name));
}
std::shared_ptr<VideoModel> NewInvalidVideoModel(std::string name) {
  return std::make_shared<invalidVideoModel>(std::move(name));
}
std::shared_ptr<ASRFileModel> NewInvalidASRFileModel(std::string name) {
  return std::make_shared<invalidASRFileModel>(std::move(name));
}
std::shared_ptr<TTSModel> NewInvalidTTSModel(std::string name) {
  return std::make_shared<invalidTTSModel>(std::move(name));
}
std::shared_ptr<EmbeddingModel> NewInvalidEmbeddingModel(std::string name) {
  return std::make_shared<invalidEmbeddingModel>(std::move(name));
}
std::shared_ptr<ASRModel> NewInvalidASRModel() { return std::make_shared<invalidASRModel>(); }

}  // namespace rer_over::ollmagent::llm
