// bridge_support.dll: a DLL the test bridge imports. It lies beside the bridge, outside the host's
// folder and the system folders, so the bridge loads only when its own folder is searched.
extern "C" __declspec(dllexport) const char* bridgeSupportName() { return "bridge_support"; }
