/* A stand-in for the speech toolkit library: built once reporting another
   version, and once without the version function at all. */
#ifdef FAKE_SHERPA_VERSION
const char* SherpaOnnxGetVersionStr(void) { return FAKE_SHERPA_VERSION; }
#endif
int SherpaOnnxFakeMarker(void) { return 1; }
