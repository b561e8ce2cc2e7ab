"""The test command: the stages of the whole test run, run side by side, each in a process
group of its own with its own log, display and Wine prefix, and interrupted as one."""
