#include "recorder/commands.hpp"

#include "recorder/encoders.hpp"

namespace varo::recorder {

void register_commands(::varo::commands::CommandRegistry& registry) { register_encoder_commands(registry); }

}  // namespace varo::recorder
