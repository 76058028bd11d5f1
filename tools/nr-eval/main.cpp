// Runs mono 48 kHz float32 files through the noise-reduction stage, as the
// chain does (blocks of 960 samples), for the model quality tools.
//
//   nr-eval --engine Silvane --intensity 100 [--silvane-blob M.qov] [--bands-blob M.qov]
//           IN.f32 OUT.f32 [...]
//
// Each pair gets a fresh stage, so no state leaks from one clip to the next.
// --silvane-blob and --bands-blob measure a model before it is embedded.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sonvex-audio/dsp/noise_reduction.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-infer/models/model_source.hpp"

namespace {

constexpr std::size_t kBlock = 960;

bool read_bytes(const std::string& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool read_f32(const std::string& path, std::vector<float>& out) {
  std::vector<char> bytes;
  if (!read_bytes(path, bytes)) return false;
  out.resize(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(out.size() * sizeof(float)),
            reinterpret_cast<char*>(out.data()));
  return true;
}

// Replaces source with the blob at path; false (after saying why) when it does not load.
bool load_blob(const std::string& path, sonvex_infer::models::ModelSource& source) {
  std::vector<char> bytes;
  if (!read_bytes(path, bytes)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  auto loaded = sonvex_infer::models::ModelSource::from_blob(std::as_bytes(std::span(bytes)));
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), loaded.error().text().c_str());
    return false;
  }
  source = std::move(*loaded);
  return true;
}

bool write_f32(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs float32 clips through the noise-reduction stage"};
  std::string engine_name = "Silvane";
  float intensity = 100.0f;
  std::string silvane_blob;
  std::string bands_blob;
  std::vector<std::string> files;
  app.add_option("--engine", engine_name, "nsType: Speexdsp, RNNoise or Silvane");
  app.add_option("--intensity", intensity, "nsIntensity");
  app.add_option("--silvane-blob", silvane_blob,
                 "a Silvane model blob in place of the embedded one");
  app.add_option("--bands-blob", bands_blob,
                 "a band-suppressor model blob in place of the embedded one");
  app.add_option("files", files, "input and output files, in pairs")->required();
  CLI11_PARSE(app, argc, argv);

  const auto engine = sonvex_audio::dsp::ns_engine(engine_name);
  if (!engine) {
    std::fprintf(stderr, "unknown engine %s\n", engine_name.c_str());
    return 2;
  }
  if (files.size() % 2 != 0) {
    std::fprintf(stderr, "files come in pairs: input, output\n");
    return 2;
  }
  sonvex_audio::dsp::NoiseModels models;
  if (!silvane_blob.empty() && !load_blob(silvane_blob, models.silvane)) return 1;
  if (!bands_blob.empty() && !load_blob(bands_blob, models.bands)) return 1;
  for (std::size_t i = 0; i < files.size(); i += 2) {
    std::vector<float> samples;
    if (!read_f32(files[i], samples)) {
      std::fprintf(stderr, "cannot read %s\n", files[i].c_str());
      return 1;
    }
    sonvex_audio::dsp::NoiseReduction stage(kBlock, models);
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
      stage.process(std::span(samples).subspan(at, kBlock), 1, engine, intensity);
    }
    if (!write_f32(files[i + 1], samples)) {
      std::fprintf(stderr, "cannot write %s\n", files[i + 1].c_str());
      return 1;
    }
  }
  return 0;
}
