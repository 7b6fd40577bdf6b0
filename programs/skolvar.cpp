// skolvar driver: the start of a run; the data, model and distances follow.
#include "run_start.h"

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int {
        skolvar::RunStart rs = skolvar::start_run(argc, argv, skolvar::Program::skolvar);
        (void)rs;
        throw skolvar::InputError("skolvar: the analysis after the settings is not built yet\n");
    });
}
