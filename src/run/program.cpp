// Start-up and the replicate loop.
#include "run/run.h"

#ifndef QVX_VERSION
#error "QVX_VERSION must be defined by the build (the project version in CMakeLists.txt)"
#endif

namespace qvx {

int run_program(State& st) {
    try {
        st.rng.seed(3);
        st.out.screen("This is Quorvex version %s\n\n", QVX_VERSION);
        if (!st.out.open_results("QVXoutput.txt"))
            st.out.screen("WARNING  cannot open file QVXoutput to write data\n");
        read_parameters(st);
        print_assumptions(st);
        for (int r = 1; r <= st.required_reps; ++r) {
            st.out.both("\n Starting replicate number %d\n", r);
            run_replicate(st, r);
        }
        report_run_summary(st);
        st.out.flush();
        st.out.close_results();
        return 0;
    } catch (const FatalStop&) {
        st.out.flush();
        st.out.close_results();
        return 1;
    }
}

}  // namespace qvx
