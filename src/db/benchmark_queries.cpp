// Database method of the `benchmark_runs` table (written only; nothing reads it back).
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace varno {

// Stores one measured run as a new row. The statement lives inside the callback, so it is
// finalized before `c` goes out of reach, also when a bind throws.
void Database::insert_benchmark_run(const BenchmarkRun& r) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO benchmark_runs (model_id, quant_label, context_length, prompt_tokens, "
                         "gen_tokens, prompt_eval_tok_per_s, gen_tok_per_s, warm, duration_ms, run_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    // Bind numbers follow the column list, so a new column needs a place in the list, the values
    // and here.
    bind_text(st, 1, r.model_id);
    bind_text(st, 2, r.quant_label);
    bind_i64(st, 3, r.context_length);
    bind_i64(st, 4, r.prompt_tokens);
    bind_i64(st, 5, r.gen_tokens);
    bind_f32(st, 6, r.prompt_eval_tok_per_s);
    bind_f32(st, 7, r.gen_tok_per_s);
    bind_bool(st, 8, r.warm);
    bind_u64(st, 9, r.duration_ms);
    bind_time(st, 10, r.run_at);
    st.exec();
  });
}

}  // namespace varno
