#include "run_start.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace skolvar {

namespace {

// The kind value only chooses probwt's default inside gls_paramf.
int kind_value(Program prog) {
    switch (prog) {
        case Program::skolvar: return 0;
        case Program::brantock: return 3;
        case Program::skolvarfit: return 1;
        case Program::brantockfit: return 2;
    }
    SKV_ASSERT(false);
    return 0;
}

bool needs_treefile(Program prog) { return prog == Program::skolvar || prog == Program::brantock; }

void read_header(RunStart& rs) {
    if (std::fscanf(rs.ctl.seqfile.get(), "%i %i", &rs.n, &rs.L) != 2)
        throw InputError("seqfile: the header must begin with the number of taxa and the number of sites\n");
    if (rs.n < 3) throw InputError("seqfile: at least 3 taxa are needed\n");
    if (rs.L < 1) throw InputError("seqfile: at least 1 site is needed\n");
    // npairs is an int everywhere; a header beyond that would overflow it.
    const std::int64_t n = rs.n;
    if (n * (n - 1) / 2 > std::numeric_limits<int>::max())
        throw InputError("seqfile: too many taxa in the header\n");
}

}  // namespace

const char* program_name(Program prog) {
    switch (prog) {
        case Program::skolvar: return "skolvar";
        case Program::brantock: return "brantock";
        case Program::skolvarfit: return "skolvarfit";
        case Program::brantockfit: return "brantockfit";
    }
    SKV_ASSERT(false);
    return "";
}

RunStart start_run(int argc, char** argv, Program prog) {
    if (argc < 2) throw InputError(std::string("usage: ") + program_name(prog) + " control-file\n");

    RunStart rs;
    rs.control = fopene(argv[argc - 1], "r", "control file not available\n");
    rs.ctl.nneg = kind_value(prog);
    gls_paramf(rs.control.get(), rs.ctl);
    CtlParams& p = rs.ctl;

    if (prog == Program::brantock) {
        if (p.simwt == 0) p.simwt = 6;
        else if (p.simwt == 1) p.simwt = 7;
    }

    if (!p.seqfile) throw InputError("no seqfile given in the control file\n");
    if (needs_treefile(prog) && !p.treefile) throw InputError("no treefile given in the control file\n");
    if (p.nchar != 4 && p.nchar != 20) throw InputError("nchar must be 4 or 20\n");

    read_header(rs);

    rs.npairs = (rs.n - 1) * rs.n / 2;
    rs.neig = p.neig < 0 ? rs.npairs : p.neig;
    rs.nbranch = 2 * rs.n - 3;
    rs.nrate = (p.alpha > 0 && p.ncatG > 0) ? p.ncatG : p.nrate;

    if (prog == Program::brantock) {
        rs.print_trees = 1;
        if (p.nneg < 0) {
            rs.print_trees = 0;
            p.nneg = 0;
        }
    }
    return rs;
}

int run_guarded(const std::function<int()>& body) {
    int status = 0;
    try {
        status = body();
    } catch (const InputError& e) {
        std::fputs(e.what(), stdout);
        status = 1;
    } catch (const NumericalError& e) {
        std::printf("\nError: %s.\n", e.what());
        status = -1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace skolvar
