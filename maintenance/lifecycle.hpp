#pragma once
// Start-up entry point of the log upload.
#include "maintenance/log_upload/log_upload.hpp"
