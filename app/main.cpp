#include "app/run.h"

int main(int argc, char** argv) { return quillmar::app::run(argc, argv); }
