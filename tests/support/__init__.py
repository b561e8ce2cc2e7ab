"""The test world and tooling of Morvane: processes, crash records, displays, Wine, the
loopback world and the checks around the real morvane.exe."""
