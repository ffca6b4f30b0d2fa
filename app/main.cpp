#include "app/run.hpp"

int main(int argc, char** argv) { return varo::app::main_entry(argc, argv); }
