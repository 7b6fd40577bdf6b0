// Runs a test body with a given number of OpenMP threads, restoring the
// previous number afterwards.
#pragma once

#include <omp.h>

struct ThreadCount {
    explicit ThreadCount(int k) : saved(omp_get_max_threads()) { omp_set_num_threads(k); }
    ~ThreadCount() { omp_set_num_threads(saved); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
    int saved;
};
