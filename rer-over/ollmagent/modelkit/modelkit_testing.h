// Test helpers of the model kit: a client whose every model is the unserved client's, for a test
// to override what it serves. Test code only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace rer_over::ollmagent::modelkit::testing {

// UnservedClient registers under vendor and serves nothing until a test overrides a kind.
class UnservedClient : public Client {
 public:
  explicit UnservedClient(std::string vendor) : vendor_(vendor), rest_(internal::newUnservedClient(std::move(vendor))) {}
  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& c) override { return rest_->ASRFileModel(c); }
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig& c) override { return rest_->ASRModel(c); }
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& c) override { return rest_->ChatModel(c); }
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& c) override {
    return rest_->EmbeddingModel(c);
  }
  TracerPtr GetTracer() const override { return rest_->GetTracer(); }
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& c) override {
    return rest_->ImageEditModel(c);
  }
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& c) override { return rest_->ImageModel(c); }
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& c) override {
    return rest_->ImageSearchModel(c);
  }
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& c) override { return rest_->SearchModel(c); }
  void SetTracer(TracerPtr t) override { rest_->SetTracer(std::move(t)); }
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& c) override { return rest_->TTSModel(c); }
  std::string Vender() const override { return vendor_; }
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& c) override { return rest_->VideoModel(c); }

 private:
  std::string vendor_;
  ClientPtr rest_;
};

}  // namespace rer_over::ollmagent::modelkit::testing
