// fwimage: make and inspect firmware image files.
#include "fwimage.h"

int main(int argc, char** argv) { return fwimage_main(argc, argv); }
