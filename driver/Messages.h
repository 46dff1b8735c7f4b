// Every text the driver shows the host, as Windows-1251 bytes.
#pragma once

#include "runtime/Win1251.h"

namespace vm30::text {

// The text is a template argument of a constexpr value, so its conversion is done at compile time;
// GetDriverInfo hands out this very pointer.
inline constexpr const char* kDriverInfo = Win1251<u8"v2.0#Протокол колонки LORK">;

// CheckDispenser throws this; no range is named, so changing kDispenserCount leaves the text
// valid.
inline constexpr const char* kBadDispenser =
    Win1251<u8"Номер колонки выходит за допустимый диапозон">;
// The range is spelled out here and must change together with kChannelCount, which CheckChannel
// tests.
inline constexpr const char* kBadChannel =
    Win1251<u8"Номер канала выходит за допустимый диапазон (1..20)">;
// CheckNozzle subtracts 1 as unsigned, so nozzle 0 wraps to 4294967295 and gets this text too.
inline constexpr const char* kBadNozzle = Win1251<u8"Некорректный номер пистолета (1..6)">;
inline constexpr const char* kVolumeTooLarge =
    Win1251<u8"Слишком большое количество литров задано на отпуск">;
inline constexpr const char* kAmountTooLarge = Win1251<u8"Отпуск задан на слишком большую сумму">;
inline constexpr const char* kPriceTooLarge = Win1251<u8"Слишком большая цена">;
// CheckPriceLevel accepts 0 and 1; a negative level becomes a huge unsigned number and is refused
// as well.
inline constexpr const char* kBadPriceLevel = Win1251<u8"Неверный уровень цены">;

// ASCII characters have the same bytes in Windows-1251, so plain literals need no conversion.
inline constexpr const char* kCantStart = "Can't START POMP";
inline constexpr const char* kCantStop = "Can't STOP POMP";
inline constexpr const char* kCantGetState = "Can't GetSost";
inline constexpr const char* kVolumePresetFailed = Win1251<u8"Ошибка задания отпуска по литрам">;
inline constexpr const char* kAmountPresetFailed = Win1251<u8"Ошибка задания отпуска по сумме">;
inline constexpr const char* kPriceFailed = Win1251<u8"Ошибка задания цены">;
inline constexpr const char* kPriceLevel1Failed = "Can't Set Prix 1";
inline constexpr const char* kPriceLevel2Failed = "Can't Set Prix 2";
inline constexpr const char* kReadFailed = Win1251<u8"Ошибка запроса данных транзакции">;
inline constexpr const char* kSetTotalFailed = Win1251<u8"Ошибка установки суммарного счетчика">;

// AbstractEntry throws this as EAbstractError, while the argument checks throw Exception.
inline constexpr const char* kAbstractCall =
    Win1251<u8"Вызвана операция без реализации (AbstractEntry)">;
inline constexpr const char* kNotRoundable =
    Win1251<u8"Значение не может быть округлено до целого числа">;
inline constexpr const char* kBodyTooLong =
    Win1251<u8"Запрос длиннее 253 байт не помещается в кадр протокола">;
// Followed by the value's decimal text and the field width.
inline constexpr const char* kFieldOverflowPrefix =
    Win1251<u8"Значение не помещается в поле протокола: ">;

}  // namespace vm30::text
