// Progress reporting shared by the slicer, the encryption stage and the job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kelm {

enum class ProgressStage : std::uint8_t { Slicing = 0, Encryption = 1 };

// Shared, thread-safe callable taking a stage and a percentage (0 to 100).
// Callers invoke it in the order the reports are made; it must not block for long.
using ProgressCallback = std::shared_ptr<const std::function<void(ProgressStage, double)>>;

inline ProgressCallback make_progress_callback(std::function<void(ProgressStage, double)> fn) {
    return std::make_shared<const std::function<void(ProgressStage, double)>>(std::move(fn));
}

constexpr std::string_view stage_name(ProgressStage stage) {
    return stage == ProgressStage::Slicing ? "Slicing" : "Encryption";
}

}  // namespace kelm
