#include "run_start.h"

#include "thread_start.h"
#include "whiten.h"

#include <new>

#include <sys/stat.h>

#include <algorithm>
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
    if (std::fscanf(rs.ctl.seqfile.get(), "%i %i", &rs.n, &rs.L) != 2) {
        check_scan_stop(rs.ctl.seqfile.get());
        throw InputError("seqfile: the header must begin with the number of taxa and the number of sites\n");
    }
    if (rs.n < 3) throw InputError("seqfile: at least 3 taxa are needed\n");
    if (rs.L < 1) throw InputError("seqfile: at least 1 site is needed\n");
    // npairs is an int everywhere and is computed as n(n-1)/2 in ints, so
    // n(n-1) itself must fit.
    const std::int64_t n = rs.n;
    if (n * (n - 1) > std::numeric_limits<int>::max())
        throw InputError("seqfile: too many taxa in the header\n");
    // Every site of every taxon takes a character, so a regular file that is
    // too short must end before the alignment does; saying so now avoids
    // allocating n x L characters for a header that asks far more.
    std::FILE* f = rs.ctl.seqfile.get();
    struct stat st {};
    const long pos = std::ftell(f);
    if (pos >= 0 && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size - pos < n * static_cast<std::int64_t>(rs.L))
        throw InputError("seqfile: EOF before entire sequence read");
}

bool is_search(Program prog) { return prog == Program::skolvarfit || prog == Program::brantockfit; }

// The largest arrays a run of this size holds at once, near enough for the
// threads to leave them room under a memory limit: a covariance of the
// distances and what its weights or its root need, a tree's design matrices
// (P x B doubles and ints, a few of each), the trees and splits a search
// keeps (about 190 MB at 100 taxa on one thread, growing as n^3), and an
// eighth more for the rest.
std::size_t least_data_bytes(const RunStart& rs, Program prog) {
    const CtlParams& p = rs.ctl;
    const double P = rs.npairs, B = rs.nbranch, n = rs.n;
    double doubles = is_search(prog) ? 32 * n * n * n : 0;
    switch (prog) {
        case Program::skolvar:
            if (p.nneg == 2 || p.probwt == 4) break;  // distances only
            [[fallthrough]];
        case Program::skolvarfit:
            // The covariance and the 2 P^2 of the eigen workspace its decomposition may need.
            doubles += 3 * P * P + 4 * P * B;
            break;
        case Program::brantock:
            // The covariance, its root, the eigen workspace and the root's
            // scratch; the 10000 draws when one covariance serves every tree.
            doubles = 5 * P * P + 6 * P * B + (p.pvalue != 0 && p.simwt != 2 ? 10000 * P : 0);
            break;
        case Program::brantockfit:
            // No covariance.
            doubles += 4 * P * B;
            break;
    }
    const double bytes = 1.125 * doubles * sizeof(double);
    // Sizes no memory holds (the header is not checked against the file yet).
    return bytes >= 0x1p63 ? std::size_t{1} << 63 : static_cast<std::size_t>(bytes);
}

DistSettings dist_settings(const RunStart& rs) {
    const CtlParams& p = rs.ctl;
    DistSettings ds;
    ds.model = *p.model;
    ds.nchar = p.nchar;
    ds.ncatG = p.ncatG;
    ds.nrate = rs.nrate;
    ds.kappa = p.kappa;
    ds.alpha = p.alpha;
    ds.aaRatefile = p.aaRatefile;
    return ds;
}

// Reads `count` trees and parses each against the taxa at once, so that a bad
// tree ends the run before the distances are estimated rather than midway
// through the results. Trees are counted from 1 in the messages.
void read_checked_trees(std::FILE* f, int count, int n, bool start_tree, RunData& d) {
    d.tree_texts.clear();
    d.tree_offsets.assign(1, 0);
    std::string text;
    std::vector<utreec_join> tc(static_cast<std::size_t>(n - 1));
    for (int i = 0; i < count; ++i) {
        const std::string where = "treefile: tree " + std::to_string(i + 1) + ": ";
        try {
            read_tree(f, text);
        } catch (const NoTreeLeft&) {
            if (start_tree) throw InputError("treefile: holds no tree\n");
            throw InputError("treefile: holds " + std::to_string(i) + (i == 1 ? " tree" : " trees") +
                             ", ntrees asks for " + std::to_string(count) + "\n");
        } catch (const TreeError& e) {
            throw InputError(where + e.what() + "\n");
        }
        try {
            treecsnl(n, text, d.taxon_names, tc, 1);
        } catch (const TreeError& e) {
            throw InputError(where + e.what() + "\n");
        }
        d.tree_texts.append(text);
        d.tree_texts.push_back('\0');
        d.tree_offsets.push_back(d.tree_texts.size());
    }
}

// The run goes on as specified, but a saturated distance is a number the
// data do not determine: say which pairs, on standard error, so that the
// results on standard output stay as they are.
void note_saturated(int n, const RunData& d) {
    const std::string text = saturated_text(n, d);
    if (!text.empty()) std::fprintf(stderr, "note: %s\n", text.c_str());
}

}  // namespace

std::string_view RunData::tree_text(int i) const {
    SKV_ASSERT(i >= 0 && i < ntree_texts());
    const std::size_t from = tree_offsets[static_cast<std::size_t>(i)];
    const std::size_t to = tree_offsets[static_cast<std::size_t>(i) + 1];
    return std::string_view(tree_texts).substr(from, to - from - 1);  // without the NUL
}

namespace {

RunData read_data(RunStart& rs, Program prog) {
    CtlParams& p = rs.ctl;
    if (!p.model) throw InputError("no model given in the control file\n");
    if (!is_search(prog) && p.ntrees < 0)
        throw InputError("ntrees (" + std::to_string(p.ntrees) + ") must be 0 or more\n");

    RunData d;
    mladistf_getdp(p.seqfile.get(), p.Qfile.get(), p.ratefile.get(), dist_settings(rs), rs.n, rs.L, d.model,
                   d.taxon_names, d.seq_codes);
    rs.nrate = d.model.nrate();
    check_distinct_names(d.taxon_names);

    if (!is_search(prog)) {
        read_checked_trees(p.treefile.get(), p.ntrees, rs.n, false, d);
        p.treefile.reset();
    } else if (p.treefile) {
        // Only the start tree; the rest of the file is never read.
        read_checked_trees(p.treefile.get(), 1, rs.n, true, d);
    } else {
        d.tree_offsets.assign(1, 0);
    }

    // alpha as set: no gamma shape is estimated here.
    mladistf(d.model, rs.L, rs.n, d.seq_codes, 1, d.pairs);
    d.saturated = saturated_pairs(d.model, rs.n, d.pairs);
    note_saturated(rs.n, d);
    return d;
}

}  // namespace

RunData read_run_data(RunStart& rs, Program prog) {
    return naming_text_inputs(rs, [&] { return read_data(rs, prog); });
}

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

namespace {

void read_start(RunStart& rs, Program prog) {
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
    // Before the first BLAS call and the first parallel loop.
    threads::start(least_data_bytes(rs, prog));

    if (prog == Program::brantock) {
        rs.print_trees = 1;
        if (p.nneg < 0) {
            rs.print_trees = 0;
            p.nneg = 0;
        }
    }
}

}  // namespace

RunStart start_run(int argc, char** argv, Program prog) {
    if (argc < 2) throw InputError(std::string("usage: ") + program_name(prog) + " control-file\n");

    RunStart rs;
    rs.control_path = argv[argc - 1];
    rs.control = fopen_input(rs.control_path, "r", "control file not available\n", "control file");
    naming_text_inputs(rs, [&] { read_start(rs, prog); });
    return rs;
}

void throw_not_text(const RunStart& rs, const NotTextFile& e) {
    const std::string name =
        e.stream == rs.control.get() ? "control file " + rs.control_path : text_input_name(rs.ctl, e.stream);
    if (name.empty()) throw e;
    throw InputError(name + " is not a text file\n");
}

std::string saturated_text(int n, const RunData& d) {
    if (d.saturated.empty()) return {};
    constexpr std::size_t kShown = 5;
    const std::size_t count = d.saturated.size();
    std::string text = count == 1 ? "the distance of " : "the distances of ";
    for (std::size_t k = 0; k < std::min(count, kShown); ++k) {
        const auto [i, j] = pair_taxa(d.saturated[k], n);
        char at[32];
        std::snprintf(at, sizeof at, "%f",
                      d.pairs.dmat[static_cast<std::size_t>(j) * static_cast<std::size_t>(n) + static_cast<std::size_t>(i)]);
        text += (k == 0 ? "" : ", ") + taxon_label(d.taxon_names, i) + "-" + taxon_label(d.taxon_names, j) + " (" +
                at + ")";
    }
    if (count > kShown) text += " and " + std::to_string(count - kShown) + " more pairs";
    text += count == 1 ? " is" : " are";
    text += " saturated: no finite distance fits their sites, and the estimate is only where the search stopped";
    return text;
}

int first_unusable_eigenvalue(std::span<const double> eigval, int neig) {
    SKV_ASSERT(neig >= 0 && eigval.size() >= static_cast<std::size_t>(neig));
    // Rounding leaves eigenvalues of about npairs * eps * largest where the
    // covariance has none (a rank below npairs); dividing by them would blow
    // the statistic up by as much.
    const double largest = eigval.empty() ? 0.0 : eigval[0];
    const double zero = numerically_zero_share(static_cast<int>(eigval.size())) * largest;
    for (int k = 0; k < neig; ++k) {
        const double v = eigval[static_cast<std::size_t>(k)];
        if (!(v > 0 && v > zero)) return k;
    }
    return -1;
}

void check_kept_eigenvalues(std::span<const double> eigval, int neig, const std::string& where,
                            const std::string& note) {
    const int k = first_unusable_eigenvalue(eigval, neig);
    if (k < 0) return;
    const double v = eigval[static_cast<std::size_t>(k)];
    throw InputError(where + ": eigenvalue " + std::to_string(k + 1) + " of the " + std::to_string(neig) +
                     " kept is not positive" + (v > 0 ? " (numerically zero)" : "") +
                     "; keep fewer with neig or choose another probwt" + (note.empty() ? "" : "; note that " + note) +
                     "\n");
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
    } catch (const std::bad_alloc&) {
        // The working arrays grow with the fourth power of the number of taxa.
        std::fputs("not enough memory for a run of this size\n", stdout);
        status = 1;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace skolvar
