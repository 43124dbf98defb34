// Peer localization: provider ranges, top-level domains, and the flag numbering.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/misc.h"
#include "display/flag_icons.h"

namespace {

// Loaded flags get indexes no table entry could be mistaken for: flag k is image 1000 + k.
class FlagIconsTest : public ::testing::Test {
 protected:
  // The flag table is global to the process, so each test of this fixture starts from a full load
  // whatever ran before it.
  void SetUp() override { LoadAll(); }
  // Takes the published images out again, so a later test outside the fixture does not inherit the
  // 1000-based numbers.
  void TearDown() override { FlagIcon_Reset(); }
  // Publishes an image for each of the 105 flags of the store, 1000 to 1104. With these numbers an
  // expected value shows which path gave it: 1007 is entry 7 looked up in the table, 0 is the raw
  // image, -1 is no image.
  static void LoadAll() {
    int32_t idx[FlagIconsInStore];
    for (int k = 0; k < FlagIconsInStore; ++k) idx[k] = 1000 + k;
    FlagIcon_Publish(idx, FlagIconsInStore);
  }
};

// Turns a table flag into the image expected after LoadAll. The two special values have to be
// tested before the sum: FlagNone stands for no image, and FlagRawImage0 means image 0 itself,
// which is not the same as entry 0, whose image is 1000. An ordinary flag is offset, so entry 3
// gives 1003.
int32_t Image(int16_t flag) {
  if (flag == FlagNone) return -1;
  if (flag == FlagRawImage0) return 0;
  return 1000 + flag;
}

// Runs the classifier on one peer and returns the filled record. A null ip becomes address 0,
// which lies in no provider range, so only the host name can decide the result.
HostInfo Classify(const char* ip, const std::string& host) {
  HostInfo h;
  h.HostName = host;
  // The field is signed, so an address with its top bit set is stored as a negative number; only
  // the bits matter, and FlagIcon_IpToNumber gives the unsigned value back.
  h.IpNumber = ip ? static_cast<int32_t>(Misc_IpToLong(ip)) : 0;
  // Stale values on purpose: the classifier must overwrite both fields even when it finds nothing.
  // A host without a dot has to end with -1 and an empty country, not with 55 and "old".
  h.FlagIcon = 55;
  h.Country = "old";
  FlagIcon_Classify(h);
  return h;
}

// One peer and its expected result. Here flag is already the image number after LoadAll, 1001 for
// entry 1, whereas KeyCase below holds the table entry.
struct Case {
  const char* ip;  // nullptr: address 0
  const char* host;
  int32_t flag;
  const char* country;
};

// Covers the order of the decision: the provider range first, then the last label of the host
// name, compared without regard to case. The second row lies one address past the first provider
// range and so falls through to its .ru name.
TEST_F(FlagIconsTest, EdgeCases) {
  const Case cases[] = {
      {"217.19.210.5", "", 1000, "'ИДК'"},
      {"217.19.224.1", "host.example.ru", 1001, "Россия"},
      {"10.1.1.1", "mail.example.COM", 1007, ""},
      {nullptr, "Host.Example.Ru", 1001, "Россия"},
      {"10.1.1.1", "host.example.xyz", -1, "????"},
      {"10.1.1.1", "localhost", -1, ""},
      {"10.1.1.1", "", -1, ""},
      {nullptr, "", -1, ""},
      {nullptr, "example.com.", -1, ""},
      {nullptr, ".", -1, ""},
      {nullptr, "caracas.example.ve", 0, "Венесуэла"},
      {nullptr, "x.example.cd", -1, "Конго, Демократическая республика (прежний Заир)"},
      {nullptr, "x.example.tw", 1099, "Tайвань"},
      {nullptr, "x.example.sh", -1, "Cвятая Элена"},
      {nullptr, "x.example.ci", -1, "Кот-д’Ивуар (Берег Слоновой Кости)"},
      {nullptr, "x.example.gl", 1047, "Остров 'Гренландия'"},
      {nullptr, "x.example.eu", 1006, "Европа"},
      {nullptr, "x.example.va", 1101, "Ватикан"},
      {nullptr, "x.example.za", 1104, "Южная Африка"},
      // A provider's address wins over its host name.
      {"80.94.250.7", "dsl.example.ru", 1000, "'ИДК'"},
      {"89.187.40.1", "x.example.de", 1000, "'Мониторинг'"},
      {"194.28.113.200", "", 1000, "'Специалист'"},
      {"84.234.63.255", "", 1000, "'Линк-Сервис'"},
  };
  // Both fields are checked for each row, because flag and text can be present independently of
  // each other.
  for (const Case& c : cases) {
    HostInfo h = Classify(c.ip, c.host);
    EXPECT_EQ(h.FlagIcon, c.flag) << (c.ip ? c.ip : "0") << " " << c.host;
    EXPECT_EQ(h.Country, c.country) << (c.ip ? c.ip : "0") << " " << c.host;
  }
}

// Tests the four addresses around the borders of each range: the first and last, which belong to
// it, and their direct neighbours, which do not. An off-by-one in a bound or a mask one bit too
// wide or too narrow shows up here.
TEST_F(FlagIconsTest, EveryProviderRangeAtBothEnds) {
  // The bounds are inclusive; before is first minus one and after is last plus one, with the carry
  // running through the octets. An end of 223.255 is followed by 224.0, and a start of 31.0.0 is
  // preceded by 30.255.255.
  struct Range {
    const char *first, *last, *before, *after, *country;
  };
  // Each neighbour must lie outside all the other ranges too, or it would be classified as another
  // provider's and the second inner loop would fail.
  const Range ranges[] = {
      {"217.19.208.0", "217.19.223.255", "217.19.207.255", "217.19.224.0", "'ИДК'"},
      {"80.94.240.0", "80.94.255.255", "80.94.239.255", "80.95.0.0", "'ИДК'"},
      {"77.235.96.0", "77.235.127.255", "77.235.95.255", "77.235.128.0", "'ИДК'"},
      {"62.221.64.0", "62.221.127.255", "62.221.63.255", "62.221.128.0", "'ИДК'"},
      {"95.153.64.0", "95.153.127.255", "95.153.63.255", "95.153.128.0", "'ИДК'"},
      {"31.31.0.0", "31.31.31.255", "31.30.255.255", "31.31.32.0", "'ИДК'"},
      {"37.26.128.0", "37.26.143.255", "37.26.127.255", "37.26.144.0", "'ИДК'"},
      {"89.187.32.0", "89.187.63.255", "89.187.31.255", "89.187.64.0", "'Мониторинг'"},
      {"94.103.0.0", "94.103.15.255", "94.102.255.255", "94.103.16.0", "'Мониторинг'"},
      {"91.211.200.0", "91.211.203.255", "91.211.199.255", "91.211.204.0", "'Специалист'"},
      {"194.28.112.0", "194.28.115.255", "194.28.111.255", "194.28.116.0", "'Специалист'"},
      {"84.234.48.0", "84.234.63.255", "84.234.47.255", "84.234.64.0", "'Линк-Сервис'"},
  };
  // Ties this list to the real one: a range added to or removed from the code stops the test here
  // until the list follows.
  ASSERT_EQ(FlagIcon_ProviderRanges().size(), std::size(ranges));
  for (const Range& r : ranges) {
    // The host name ends in .ua, a known domain with entry 3, so getting 1000 proves that the
    // address was used and the name was not.
    for (const char* in : {r.first, r.last}) {
      HostInfo h = Classify(in, "x.example.ua");
      EXPECT_EQ(h.FlagIcon, 1000) << in;
      EXPECT_EQ(h.Country, r.country) << in;
    }
    // Outside the range the same host name decides, so the result is 1000 + 3 = 1003 and the
    // country text of ua.
    for (const char* out : {r.before, r.after}) {
      HostInfo h = Classify(out, "x.example.ua");
      EXPECT_EQ(h.FlagIcon, 1003) << out;
      EXPECT_EQ(h.Country, "Украина") << out;
    }
  }
}

TEST_F(FlagIconsTest, FlagsNotLoadedGiveNoImage) {
  // Undoes the load made by SetUp; TearDown then resets a second time, so resetting an empty table
  // has to work.
  FlagIcon_Reset();
  // The domain is still recognised, but its entry in the table holds no image, and the next line
  // shows the same for a provider's address.
  EXPECT_EQ(Classify(nullptr, "x.example.ru").FlagIcon, -1);
  EXPECT_EQ(Classify("217.19.210.5", "").FlagIcon, -1);
  EXPECT_EQ(Classify(nullptr, "x.example.ve").FlagIcon, 0);  // image 0 itself, loaded or not
}

TEST_F(FlagIconsTest, LoadStorePublishesWhatLoaded) {
  // Without this the 1000-based images from SetUp would still be in the table, and the check for
  // -1 after a partial load would not start from a known state.
  FlagIcon_Reset();
  // A store whose record 40 is bad: flags 0..39 loaded, the rest stay -1.
  FlagIcon_LoadStore([](int32_t* idx, int count) {
    // The count is the size of the store, not of FlagIcons, which is longer. ASSERT_EQ returns
    // from the lambda only; idx is then left unfilled and the expectations below fail as well.
    ASSERT_EQ(count, 105);
    // Plain k is used instead of 1000 + k, so entry 0 gets image 0: a valid image number that must
    // not be taken for "not loaded", which is -1.
    for (int k = 0; k < 40; ++k) idx[k] = k;
  });
  // Entries 39 and 40 are the two sides of the break in the load.
  EXPECT_EQ(FlagIcons[0].load(), 0);
  EXPECT_EQ(FlagIcons[39].load(), 39);
  EXPECT_EQ(FlagIcons[40].load(), -1);
  // Entry 109 lies beyond the 105 flags of the store, so a load never gives it an image here.
  EXPECT_EQ(FlagIcons[109].load(), -1);
  // The partial table is used as it is: ru is entry 1 and has image 1, while ro is entry 92, above
  // the break, and gets -1.
  EXPECT_EQ(Classify(nullptr, "x.example.ru").FlagIcon, 1);
  EXPECT_EQ(Classify(nullptr, "x.example.ro").FlagIcon, -1);
}

// The provider ranges can be compared as numbers only if the first octet is the most significant
// one. This needs no loaded flags, hence no fixture.
TEST(FlagIconsNumber, IpToNumberIsDottedOrder) {
  EXPECT_EQ(FlagIcon_IpToNumber(static_cast<int32_t>(Misc_IpToLong("1.2.3.4"))), 0x01020304u);
  // 200 is 0xC8 and 250 is 0xFA. A first octet above 127 also shows that the result is unsigned,
  // so such an address sorts above the lower ones instead of turning negative.
  EXPECT_EQ(FlagIcon_IpToNumber(static_cast<int32_t>(Misc_IpToLong("200.1.2.250"))),
            0xC80102FAu);
  // All four bytes are equal in this case and the next, so they come out the same in either byte
  // order; they check the extremes and that -1 is not treated as an error.
  EXPECT_EQ(FlagIcon_IpToNumber(0), 0u);
  EXPECT_EQ(FlagIcon_IpToNumber(-1), 0xFFFFFFFFu);
}

// Checks the domain table itself, without classifying anything. A row may carry several keys that
// share one flag and one text, which is why there are 251 keys in 241 rows: com, net, info and biz
// are one row, for example, and gb and uk another.
TEST(FlagIconsTable, CountsAndShape) {
  auto rows = FlagIcon_DomainTable();
  EXPECT_EQ(rows.size(), 241u);
  std::set<std::string> keys;
  std::set<int> entries;
  int withFlag = 0, keyCount = 0;
  for (const FlagDomainRow& r : rows) {
    // The first key slot must be filled; the later ones may be empty and are skipped below.
    EXPECT_FALSE(r.Keys[0].empty());
    for (std::string_view k : r.Keys) {
      if (k.empty()) continue;
      ++keyCount;
      keys.insert(std::string(k));
      // Keys are plain lower-case Latin letters. This also catches a Cyrillic look-alike typed by
      // mistake, since its UTF-8 bytes fall outside a to z.
      for (char ch : k) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << k;
    }
    // Counts rows, including the one with FlagRawImage0, so the sum is larger than the number of
    // distinct flags.
    if (r.Flag != FlagNone) ++withFlag;
    // The special values are negative and stay out of the set; the set keeps one copy of a flag
    // that several rows share, such as 43 for fr, gf, pf and tf.
    if (r.Flag >= 0) entries.insert(r.Flag);
  }
  EXPECT_EQ(keyCount, 251);
  // As many distinct keys as keys in total means that no key occurs twice, so a lookup cannot
  // depend on the order of the rows.
  EXPECT_EQ(keys.size(), 251u);
  // 104 distinct flags, 11 further rows that reuse one of them, and the row for ve with the raw
  // image make 116.
  EXPECT_EQ(withFlag, 116);
  // Every country flag of the store is named by some row; 0 is the providers' own.
  EXPECT_EQ(entries.size(), 104u);
  // With 104 distinct numbers, a lowest of 1 and a highest of 104, there can be no gap between
  // them.
  EXPECT_EQ(*entries.begin(), 1);
  EXPECT_EQ(*entries.rbegin(), 104);
}

// One key with its expected row. The flag is the table's own number and goes through Image()
// before it is compared with a result. Keys that share a row are listed separately, so each one is
// looked up.
struct KeyCase {
  const char* key;
  int16_t flag;
  const char* country;
};

// key, flag (FlagIcons entry, FlagNone or FlagRawImage0), text
const KeyCase kAllKeys[] = {
    {"ru", 1, "Россия"},
    {"by", 2, "Беларусия"},
    {"ua", 3, "Украина"},
    {"md", 4, "Молдавия"},
    {"com", 7, ""},
    {"net", 7, ""},
    {"info", 7, ""},
    {"biz", 7, ""},
    {"ae", 5, "Объединённые Арабские Эмираты"},
    {"eu", 6, "Европа"},
    {"gov", 7, "Америка"},
    {"mil", 7, "Америка"},
    {"us", 7, "Америка"},
    {"af", 8, "Афганистан"},
    {"al", 9, "Албания"},
    {"am", 10, "Армения"},
    {"an", 11, "Нидерланды"},
    {"nl", 11, "Нидерланды"},
    {"ao", 12, "Ангола"},
    {"aq", 13, "Антарктика"},
    {"ar", 14, "Аргентина"},
    {"as", 7, "Американские Острова Самоа"},
    {"at", 15, "Австрия"},
    {"au", 16, "Австралия"},
    {"az", 17, "Азербайджан"},
    {"ba", 18, "Босния и Герцеговина"},
    {"be", 19, "Бельгия"},
    {"bg", 20, "Болгария"},
    {"bm", 21, "Бермуды"},
    {"br", 22, "Бразилия"},
    {"ca", 23, "Канада"},
    {"cf", 24, "Центральноафриканская Республика"},
    {"ch", 25, "Швейцария"},
    {"cl", 26, "Чили"},
    {"cm", 27, "Камерун"},
    {"cn", 28, "Китай"},
    {"co", 29, "Колумбия"},
    {"cu", 30, "Куба"},
    {"cy", 31, "Кипр"},
    {"cz", 32, "Чешская Республика"},
    {"de", 33, "Германия"},
    {"dk", 34, "Дания"},
    {"dm", 35, "Доминиканская республика"},
    {"do", 35, "Доминиканская республика"},
    {"dz", 36, "Алжир"},
    {"ec", 37, "Эквадор"},
    {"ee", 38, "Эстония"},
    {"eg", 39, "Египет"},
    {"eh", 40, "Западная Пустыня Сахара"},
    {"es", 41, "Испания"},
    {"fi", 42, "Финляндия"},
    {"fr", 43, "Франция"},
    {"gb", 44, "Великобритания"},
    {"uk", 44, "Великобритания"},
    {"ge", 45, "Грузия"},
    {"gs", 45, "Грузия"},
    {"gf", 43, "Французская Гвиана"},
    {"gi", 46, "Гибралтар"},
    {"gl", 47, "Остров 'Гренландия'"},
    {"gm", 48, "Гамбия"},
    {"gn", 49, "Гвинея"},
    {"gq", 50, "Экваториальная Гвинея"},
    {"gr", 51, "Греция"},
    {"hk", 52, "Гонконг"},
    {"hn", 53, "Гондурас"},
    {"hr", 54, "Хорватия"},
    {"ht", 55, "Гаити"},
    {"hu", 56, "Венгрия"},
    {"id", 57, "Индонезия"},
    {"ie", 58, "Ирландия"},
    {"il", 59, "Израиль"},
    {"in", 60, "Индия"},
    {"io", 44, "Британская Территория Индийскего Океана"},
    {"iq", 61, "Ирак"},
    {"ir", 62, "Иран"},
    {"is", 63, "Исландия"},
    {"it", 64, "Италия"},
    {"je", 65, "Свитер (Британия)"},
    {"jm", 66, "Ямайка"},
    {"jo", 67, "Иордания"},
    {"jp", 68, "Япония"},
    {"ke", 69, "Кения"},
    {"kg", 70, "Кыргызстан"},
    {"kh", 71, "Камбоджа (Кампучия)"},
    {"kp", 72, "Корея, Демократическая Народная Республика"},
    {"kr", 73, "Корея, Республика"},
    {"kw", 74, "Кувейт"},
    {"ky", 75, "Каймановы Острова"},
    {"kz", 76, "Казахстан"},
    {"lb", 77, "Ливан"},
    {"lc", 64, "Санта Лючиа (Италия)"},
    {"lt", 78, "Литва"},
    {"lu", 79, "Люксембург"},
    {"lv", 80, "Латвия"},
    {"ly", 81, "Ливийско Арабская Джамахирия"},
    {"mg", 82, "Мадагаскар"},
    {"mn", 83, "Монголия"},
    {"mt", 84, "Мальта"},
    {"mv", 85, "Мальдивы"},
    {"mx", 86, "Мексика"},
    {"my", 87, "Малайзия"},
    {"no", 88, "Норвегия"},
    {"nz", 89, "Новая Зеландия"},
    {"pf", 43, "Французская Полинезия"},
    {"pl", 90, "Польша"},
    {"pt", 91, "Португалия"},
    {"ro", 92, "Румыния"},
    {"se", 93, "Швеция"},
    {"sk", 94, "Словакия"},
    {"su", 95, "СССР"},
    {"sv", 7, "Сальвадор (Центральная Америка)"},
    {"tc", 96, "Турция"},
    {"tr", 96, "Турция"},
    {"tf", 43, "Французские Южные Территории"},
    {"tj", 97, "Таджикистан"},
    {"tm", 98, "Туркмения"},
    {"tw", 99, "Tайвань"},
    {"um", 7, "Младший Соединенных Штатов Отдаленные Острова"},
    {"uz", 100, "Узбекистан"},
    {"va", 101, "Ватикан"},
    {"vg", 44, "Девственные Британские Острова"},
    {"vi", 7, "Девственные Острова США"},
    {"vn", 102, "Вьетнам"},
    {"yu", 103, "Югославия"},
    {"za", 104, "Южная Африка"},
    {"ac", FlagNone, "Асценовы Острова"},
    {"ad", FlagNone, "Андорра"},
    {"ag", FlagNone, "Антигуа"},
    {"ai", FlagNone, "Ангуилла"},
    {"aw", FlagNone, "Аруба"},
    {"bb", FlagNone, "Барбадос"},
    {"bd", FlagNone, "Бангладеш"},
    {"bf", FlagNone, "Буркина Фасо"},
    {"bh", FlagNone, "Бахрейн"},
    {"bi", FlagNone, "Бурунди"},
    {"bj", FlagNone, "Бенин"},
    {"bn", FlagNone, "Бруней"},
    {"bo", FlagNone, "Боливия"},
    {"bs", FlagNone, "Багамы"},
    {"bt", FlagNone, "Бутан"},
    {"bv", FlagNone, "Боувет"},
    {"bw", FlagNone, "Ботсвана"},
    {"bz", FlagNone, "Белиз"},
    {"cc", FlagNone, "Кокосовы (Килин) Острова"},
    {"cd", FlagNone, "Конго, Демократическая республика (прежний Заир)"},
    {"cg", FlagNone, "Конго"},
    {"ci", FlagNone, "Кот-д’Ивуар (Берег Слоновой Кости)"},
    {"ck", FlagNone, "Острова Кука"},
    {"cr", FlagNone, "Коста-Рика"},
    {"cv", FlagNone, "Мыс Верде"},
    {"cx", FlagNone, "Рождественский Остров"},
    {"dj", FlagNone, "Джибути"},
    {"er", FlagNone, "Эритрея"},
    {"et", FlagNone, "Эфиопия"},
    {"fj", FlagNone, "Фиджи"},
    {"fk", FlagNone, "Острова Фолклендов"},
    {"fm", FlagNone, "Микронезия"},
    {"fo", FlagNone, "Острова Фароэ"},
    {"ga", FlagNone, "Габон"},
    {"gd", FlagNone, "Гренада"},
    {"gg", FlagNone, "Гернси"},
    {"gh", FlagNone, "Гана"},
    {"gp", FlagNone, "Остров Гваделупа"},
    {"gt", FlagNone, "Гватемала"},
    {"gu", FlagNone, "Гуам"},
    {"gw", FlagNone, "Гвинея-Бисау"},
    {"gy", FlagNone, "Гайана"},
    {"hm", FlagNone, "Острова Макдональда (необитаемые)"},
    {"im", FlagNone, "Остров Человека"},
    {"ki", FlagNone, "Кирибати"},
    {"km", FlagNone, "Коморос"},
    {"kn", FlagNone, "Сант Киттис и Невис"},
    {"li", FlagNone, "Лихтенштейн"},
    {"lk", FlagNone, "Шри-Ланка"},
    {"lr", FlagNone, "Либерия"},
    {"ls", FlagNone, "Лесото"},
    {"ma", FlagNone, "Марокко"},
    {"mc", FlagNone, "Монако"},
    {"mh", FlagNone, "Маршаловы Острова"},
    {"mk", FlagNone, "Македония"},
    {"ml", FlagNone, "Мали"},
    {"mm", FlagNone, "Мианмар"},
    {"mo", FlagNone, "Макао"},
    {"mp", FlagNone, "Северные Марианские острова"},
    {"mq", FlagNone, "Мартиника"},
    {"mr", FlagNone, "Мавритания"},
    {"ms", FlagNone, "Монтсерра"},
    {"mu", FlagNone, "Маврикий"},
    {"mw", FlagNone, "Малави"},
    {"mz", FlagNone, "Мозамбик"},
    {"na", FlagNone, "Намибия"},
    {"nc", FlagNone, "Новая Каледония"},
    {"ne", FlagNone, "Нигер"},
    {"nf", FlagNone, "Норфолкский Остров"},
    {"ng", FlagNone, "Нигерия"},
    {"ni", FlagNone, "Никарагуа"},
    {"np", FlagNone, "Непал"},
    {"nr", FlagNone, "Науру"},
    {"nu", FlagNone, "Ниуве"},
    {"om", FlagNone, "Оман"},
    {"pa", FlagNone, "Панама"},
    {"pe", FlagNone, "Перу"},
    {"pg", FlagNone, "Папуа Новая Гвинея"},
    {"ph", FlagNone, "Филиппины"},
    {"pk", FlagNone, "Пакистан"},
    {"pm", FlagNone, "Сант Пьер"},
    {"pn", FlagNone, "Питкаирн"},
    {"pr", FlagNone, "Пуэрто-Рико"},
    {"ps", FlagNone, "Палестина"},
    {"pw", FlagNone, "Палау"},
    {"py", FlagNone, "Парагвай"},
    {"qa", FlagNone, "Катар"},
    {"re", FlagNone, "Воссоединение"},
    {"rw", FlagNone, "Руанда"},
    {"sa", FlagNone, "Саудовская Аравия"},
    {"sb", FlagNone, "Соломон Исландс"},
    {"sc", FlagNone, "Сейчелес"},
    {"sd", FlagNone, "Судан"},
    {"sg", FlagNone, "Сингапур"},
    {"sh", FlagNone, "Cвятая Элена"},
    {"si", FlagNone, "Словения"},
    {"sj", FlagNone, "Сальвабард"},
    {"sl", FlagNone, "Сьерра-Леоне (Западная Африка)"},
    {"sm", FlagNone, "Сан-Марино"},
    {"sn", FlagNone, "Сенегал"},
    {"so", FlagNone, "Сомали"},
    {"sr", FlagNone, "Суринам"},
    {"st", FlagNone, "Сао Том"},
    {"sy", FlagNone, "Сирийская Арабская Республика"},
    {"sz", FlagNone, "Свазиленд"},
    {"td", FlagNone, "Чад"},
    {"tg", FlagNone, "Того"},
    {"th", FlagNone, "Таиланд"},
    {"tk", FlagNone, "Токелао"},
    {"tn", FlagNone, "Тунис"},
    {"to", FlagNone, "Тонга"},
    {"tp", FlagNone, "Восточный Тимур"},
    {"tt", FlagNone, "Тринидад и Тобаго"},
    {"tv", FlagNone, "Тувалу"},
    {"tz", FlagNone, "Танзания"},
    {"ug", FlagNone, "Уганда"},
    {"uy", FlagNone, "Уругвай"},
    {"vc", FlagNone, "Святой Винсент"},
    {"vu", FlagNone, "Вануату"},
    {"wf", FlagNone, "Валлис и Футуновы Острова"},
    {"ws", FlagNone, "Острова Самоа"},
    {"ye", FlagNone, "Йемен"},
    {"yt", FlagNone, "Майот"},
    {"zm", FlagNone, "Замбия"},
    {"zw", FlagNone, "Зимбабве"},
    {"ve", FlagRawImage0, "Венесуэла"},
};

TEST_F(FlagIconsTest, EveryKeyGivesItsFlagAndText) {
  // The same total as in CountsAndShape, so a key added to the table needs a line here too.
  ASSERT_EQ(std::size(kAllKeys), 251u);
  for (const KeyCase& c : kAllKeys) {
    // The address is in no provider range, so the last label alone decides. The labels before it
    // are the same for each key and cannot influence the difference between results.
    HostInfo h = Classify("10.0.0.1", std::string("peer.example.") + c.key);
    // Image() covers the three kinds of row: as has flag 7 and expects 1007, ac has FlagNone and
    // expects -1, ve has FlagRawImage0 and expects 0.
    EXPECT_EQ(h.FlagIcon, Image(c.flag)) << c.key;
    EXPECT_EQ(h.Country, c.country) << c.key;
  }
}

}  // namespace
