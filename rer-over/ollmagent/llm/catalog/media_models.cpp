// The media entries of the main registry, and the search and image-search registries.
#include "rer-over/ollmagent/llm/catalog/table_helpers.h"

namespace rer_over::ollmagent::llm::catalog::internal {

namespace {

using sizeTable = std::map<std::string, ImageSize>;

// The output sizes of the image models, by aspect ratio.
sizeTable imageSizes(char table) {
  switch (table) {
    case 'A':
      return {{"1:1", {2048, 2048}}, {"4:3", {2304, 1728}}, {"3:4", {1728, 2304}}, {"16:9", {2848, 1600}},
              {"9:16", {1600, 2848}}, {"3:2", {2496, 1664}}, {"2:3", {1664, 2496}}, {"21:9", {3136, 1344}}};
    case 'B':
      return {{"1:1", {1536, 1536}}, {"4:3", {1728, 1296}}, {"3:4", {1296, 1728}}, {"16:9", {2048, 1152}},
              {"9:16", {1152, 2048}}, {"3:2", {1872, 1248}}, {"2:3", {1248, 1872}}, {"21:9", {2016, 864}}};
    case 'C':
      return {{"1:1", {2048, 2048}}, {"4:3", {2048, 1536}}, {"3:4", {1536, 2048}}, {"16:9", {2048, 1152}},
              {"9:16", {1152, 2048}}, {"3:2", {2016, 1344}}, {"2:3", {1344, 2016}}, {"21:9", {2016, 864}}};
    case 'D':
      return {{"1:1", {1024, 1024}}, {"4:3", {1184, 880}}, {"3:4", {880, 1184}}, {"16:9", {1360, 768}},
              {"9:16", {768, 1360}}, {"3:2", {1248, 832}}, {"2:3", {832, 1248}}, {"21:9", {1536, 656}}};
    default:
      return {};
  }
}

ModelConfigFields mediaFields(std::string_view kind, std::string_view name, std::string_view provider) {
  ModelConfigFields f;
  f.kind = std::string(kind);
  f.name = std::string(name);
  f.provider = std::string(provider);
  return f;
}

// image: flags 'T' text-to-image, 'I' image-to-image; price per image (0: none); size table or 0.
void addImage(registry& main, std::string_view key, std::string_view provider, std::string_view flags,
              int64_t price, char sizes) {
  ModelConfigFields f = mediaFields(KindImage, key, provider);
  f.supportText2Image = flags.find('T') != std::string_view::npos;
  f.supportImage2Image = flags.find('I') != std::string_view::npos;
  if (price > 0) f.pricing = Pricing{.ImagePriceCents = price};
  f.supportOutputImageSize = imageSizes(sizes);
  add(main, key, std::move(f));
}

struct videoSize {
  std::string_view size;
  int64_t withoutVideo;
  int64_t withVideo;
};

void addVideo(registry& main, std::string_view key, int images, int videos, int audios, int longest,
              std::initializer_list<videoSize> sizes) {
  ModelConfigFields f = mediaFields(KindVideo, key, "doubao");
  f.maxVideoReferenceImages = images;
  f.maxVideoInputVideos = videos;
  f.maxVideoInputAudios = audios;
  f.supportOutputVideoRatios = {"16:9", "4:3", "1:1", "9:16", "3:4", "21:9", "adaptive"};
  f.minVideoSeconds = 4;
  f.maxVideoSeconds = longest;
  Pricing p;
  for (const auto& s : sizes) {
    f.supportOutputVideoSizes.emplace_back(s.size);
    p.VideoPrices.push_back({.Size = std::string(s.size), .InputHasVideo = false, .PriceCentsPerMillionTokens = s.withoutVideo});
    p.VideoPrices.push_back({.Size = std::string(s.size), .InputHasVideo = true, .PriceCentsPerMillionTokens = s.withVideo});
  }
  f.pricing = std::move(p);
  add(main, key, std::move(f));
}

void addASR(registry& main, std::string_view key, std::string_view provider, int frameSize) {
  ModelConfigFields f = mediaFields(KindASR, key, provider);
  f.maxFrameSize = frameSize;
  add(main, key, std::move(f));
}

void addTTS(registry& main, std::string_view key, std::string_view name, std::string_view provider,
            TTSParameterSpec ranges, int64_t pricePer10KChars) {
  ModelConfigFields f = mediaFields(KindTTS, name, provider);
  f.ttsParameterSpec = std::move(ranges);
  if (pricePer10KChars > 0) f.pricing = Pricing{.TTSPriceCentsPer10KChars = pricePer10KChars};
  add(main, key, std::move(f));
}

TTSParameterSpec seedTTSSpec() {
  return TTSParameterSpec{.Speed = {-50, 100, 0},
                          .Vol = {-50, 100, 0},
                          .Pitch = {-12, 12, 0},
                          .SampleRates = {8000, 16000, 22050, 24000, 32000, 44100, 48000}};
}

}  // namespace

void addMediaModels(registry& main) {
  addImage(main, "Doubao-image-general-v3.0", "doubao", "T", 8, 0);
  addImage(main, "Doubao-image-seedream-v4.5", "doubao", "TI", 8, 'A');
  addImage(main, "Doubao-image-seedream-v5.0-lite", "doubao", "TI", 8, 'A');
  addImage(main, "Doubao-image-seedream-v5.0-pro", "doubao", "TI", 12, 'B');
  addImage(main, "doubao-seedream-5-0-flash", "doubao", "TI", 6, 'C');
  addImage(main, "star3-alpha-text2img", "liblib", "T", 0, 0);
  addImage(main, "star3-alpha-img2img", "liblib", "I", 0, 0);
  addImage(main, "text2img-v2", "velo", "T", 0, 0);
  addImage(main, "gemini-2.5-flash-image", "google", "TI", 0, 0);
  addImage(main, "gemini-3-pro-image-preview", "google", "TI", 0, 0);
  addImage(main, "qwen-image-3.0-pro", "ali", "TI", 18, 'D');
  addImage(main, "qwen-image-2.1-turbo", "ali", "TI", 6, 'C');

  addVideo(main, "doubao-seedance-2-0-260128", 9, 3, 3, 15,
           {{"480p", 4600, 2800}, {"720p", 4600, 2800}, {"1080p", 5100, 3100}, {"4k", 2600, 1600}});
  addVideo(main, "doubao-seedance-2-0-fast-260128", 9, 3, 3, 15, {{"480p", 3700, 2200}, {"720p", 3700, 2200}});
  addVideo(main, "doubao-seedance-2-0-mini-260615", 9, 3, 3, 15, {{"480p", 2300, 1400}, {"720p", 2300, 1400}});
  addVideo(main, "doubao-seedance-2-5-260628", 30, 10, 10, 30,
           {{"480p", 7000, 4200}, {"720p", 7000, 4200}, {"1080p", 7700, 4600}});

  addASR(main, "16k_zh_large", "tencent", 65536);
  addASR(main, "Amazon-Transcribe-Streaming", "aws", 8192);
  addASR(main, "seed-asr-2.0", "doubao", 3200);
  addASR(main, "seed-asr-2.0-bigmodel_async", "doubao", 3200);
  ModelConfigFields auc = mediaFields(KindASRFile, "seed-asr-auc-2.0", "doubao");
  auc.pricing = Pricing{.ASRFilePriceCentsPerHour = 80};
  add(main, "seed-asr-auc-2.0", std::move(auc));

  addTTS(main, "minimax-speech-01-pro", "speech-01-pro", "minimax", {}, 0);
  addTTS(main, "minimax-speech-02-pro", "speech-02-pro", "minimax",
         {.Speed = {0.5, 2.0, 1.0}, .Vol = {0, 10.0, 1.0}, .Pitch = {-12, 12, 0}, .SampleRates = {16000, 24000, 32000}},
         0);
  addTTS(main, "azure-text-to-speech", "text-to-speech", "azure", {}, 0);
  addTTS(main, "seed-tts-2.0-standard", "seed-tts-2.0-standard", "doubao", seedTTSSpec(), 300);
  addTTS(main, "seed-tts-2.0-expressive", "seed-tts-2.0-expressive", "doubao", seedTTSSpec(), 300);

  add(main, "textembedding-gecko", mediaFields(KindEmbedding, "textembedding-gecko", "google"));
  add(main, "embedding-2", mediaFields(KindEmbedding, "embedding-2", "zhipu"));
  add(main, "bge-m3", mediaFields(KindEmbedding, "bge-m3", "velo"));
}

void addSearchModels(registries& r) {
  for (auto [key, provider] : {std::pair<std::string_view, std::string_view>{"baidu-web-search", "baidu"},
                               {"doubao-web-search", "doubao"},
                               {"tencent-search-premium", "tencent"}}) {
    add(r.search, key, mediaFields(KindSearch, key, provider));
  }
  ModelConfigFields doubaoImages = mediaFields(KindImageSearch, "doubao-web-search-image", "doubao");
  doubaoImages.pricing = Pricing{.ImageSearchPriceCents = 1};
  add(r.imageSearch, "doubao-web-search-image", std::move(doubaoImages));
  ModelConfigFields baiduImages = mediaFields(KindImageSearch, "baidu-web-search-image", "baidu");
  baiduImages.gatewayModel = "baidu-web-search";
  baiduImages.pricing = Pricing{.ImageSearchPriceCents = 1};
  add(r.imageSearch, "baidu-web-search-image", std::move(baiduImages));
}

}  // namespace rer_over::ollmagent::llm::catalog::internal
