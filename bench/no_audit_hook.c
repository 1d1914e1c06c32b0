/* Preloaded into tessar-match by bench/audit_hook_bench.py for its baseline:
   adding an audit hook becomes a no-op, so the same binary plays the same
   match without the engine's hook. Never used outside the benchmark. */
typedef int (*audit_hook_function)(const char*, void*, void*);

int PySys_AddAuditHook(audit_hook_function hook, void* user_data) {
    (void)hook;
    (void)user_data;
    return 0;
}
