// The text of a 20 MB PDF: read in this process by the native library, as the server did, against
// read in the reader child as it does now (spawn, the document handed over, the library opened in
// the child, the text piped back). The child's time is the price of keeping a hostile document
// out of the server.
//
// The document: 300 pages, each its own uncompressed content stream of some 3 KB of text and an
// image of 64 KB that text extraction does not decode, some 20 MB in all.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "quillo/core/connectors/doctext/doctext.h"
#include "quillo/core/connectors/doctext/document_fixtures_testing.h"

namespace {

namespace doctext = quillo::core::connectors::doctext;

std::string twentyMegabytePDF() {
  constexpr int kPages = 300;
  constexpr size_t kImageBytes = 64 << 10;
  std::mt19937 rng(7);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < kPages; ++p) {
    std::string content = "BT /F1 9 Tf 11 TL 36 800 Td\n";
    for (int l = 0; l < 40; ++l) {
      std::string words;
      for (int w = 0; w < 11; ++w) words += "word" + std::to_string(rng() % 100000) + " ";
      content += "(" + words + ") Tj T*\n";
    }
    content += "ET\nq 100 0 0 100 400 40 cm /Im1 Do Q\n";
    std::string image(kImageBytes, '\0');
    for (auto& c : image) c = static_cast<char>(rng());
    const size_t contentObj = objects.size() + 1, imageObj = contentObj + 1, pageObj = imageObj + 1;
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    objects.push_back(
        "<< /Type /XObject /Subtype /Image /Width 128 /Height 128 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Length " +
        std::to_string(image.size()) + " >>\nstream\n" + image + "\nendstream");
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                      std::to_string(contentObj) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im1 " +
                      std::to_string(imageObj) + " 0 R >> >> >>");
    kids += (p ? " " : "") + std::to_string(pageObj) + " 0 R";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
  return quillo::core::connectors::doctext::testing::PDFOfObjects(objects);
}

const std::string& document() {
  static const std::string pdf = twentyMegabytePDF();
  return pdf;
}

void BM_PDFText_InProcess(benchmark::State& state) {
  const std::string& pdf = document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    base::Error err =
        doctext::reader::Read(base::Context::Background(), doctext::Kind::PDF, pdf, [&](std::string_view t) {
          text.append(t);
          return true;
        });
    if (err) state.SkipWithError(err.Text().c_str());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["document_MB"] = double(pdf.size()) / 1e6;
  state.counters["text_KB"] = double(bytes) / 1e3;
}
BENCHMARK(BM_PDFText_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PDFText_ReaderChild(benchmark::State& state) {
  const std::string& pdf = document();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = doctext::Extract(base::Context::Background(), doctext::Kind::PDF, pdf);
    if (!text) {
      state.SkipWithError(text.error().Text().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(*text);
  }
  state.counters["document_MB"] = double(pdf.size()) / 1e6;
  state.counters["text_KB"] = double(bytes) / 1e3;
}
BENCHMARK(BM_PDFText_ReaderChild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
