"""Figures the benches read about a running program from /proc."""
import os


def context_switches(pid):
    """The voluntary and involuntary context switches of all the program's live threads."""
    switches = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass  # a thread that has just ended
    return switches
