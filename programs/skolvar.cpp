// skolvar driver (placeholder until the start of a run is built).
#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        std::printf("usage: skolvar control-file\n");
        return 1;
    }
    return 1;
}
