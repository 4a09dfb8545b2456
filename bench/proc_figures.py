"""Figures the benches read about a running program, and the machine's load, from /proc."""
import os


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name (the state first); OSError once it is gone."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    """User and system time of `pid` in clock ticks (os.sysconf("SC_CLK_TCK") a second); 0 once it is gone."""
    try:
        fields = stat_fields(pid)
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def load():
    """The machine's load average over the last minute, as /proc/loadavg writes it."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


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
