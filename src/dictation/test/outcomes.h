// The log lines that say what became of a dictation: every press that
// starts one ends in exactly one of them.
#pragma once

#include <string>

namespace dictation::testing {

inline bool IsOutcome(const std::string& line) {
  static const char* const kinds[] = {
      "диктовка: текст вставлен",
      "диктовка: текст оставлен в буфере обмена",
      "диктовка: короткое нажатие",
      "диктовка: запись пустая",
      "диктовка: запись не удалась",
      "диктовка: распознавание вернуло пустой текст",
      "диктовка: распознавание не удалось",
      "диктовка: распознавание не поставлено в очередь",
      "диктовка: вставка не удалась",
      "диктовка: запись отброшена",
      "диктовка: запись дольше предела",
      "диктовка: запись не вернулась",
      "диктовка: непрерывная диктовка",
  };
  for (const char* k : kinds) {
    if (line.rfind(k, 0) == 0) return true;
  }
  return false;
}

}  // namespace dictation::testing
