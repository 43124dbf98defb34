/*
 * Chooses the flag image and country text for a peer from its address and host name.
 * FlagIcon_Classify tries the provider address ranges first and the top-level domain table second.
 * The tables hold flag numbers, which FlagImage turns into image indexes through the shared
 * FlagIcons array. That array starts with every slot at -1 and is filled by FlagIcon_Publish, so
 * classification before loading still gives a country but mostly no image. Its slots are atomic,
 * so publishing and classifying may run on different threads.
 */
#include "display/flag_icons.h"

#include <string>
#include <utility>

namespace {

template <size_t... I>
constexpr std::array<std::atomic<int32_t>, sizeof...(I)> AllUnloaded(std::index_sequence<I...>) {
  return {{((void)I, -1)...}};
}

}  // namespace

// Being initialised at compile time, the slots already read -1 for code that runs during the
// start-up of other static objects.
constinit std::array<std::atomic<int32_t>, FlagIconSlots> FlagIcons =
    AllUnloaded(std::make_index_sequence<FlagIconSlots>());

namespace {

constexpr FlagProviderRange Cidr(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int prefix,
                                 std::string_view country) {
  const uint32_t base = (a << 24) | (b << 16) | (c << 8) | d;
  // This is the distance to the last address, not the number of addresses. Prefix 0 needs its own
  // case because shifting a 32-bit value by 32 is undefined.
  const uint32_t size = prefix == 0 ? 0xFFFFFFFFu : (uint32_t{1} << (32 - prefix)) - 1;
  return {base, base + size, country};
}

// The four regional providers, each shown with the providers' own flag (entry 0).
constexpr FlagProviderRange kProviderRanges[] = {
    Cidr(217, 19, 208, 0, 20, "'ИДК'"),
    Cidr(80, 94, 240, 0, 20, "'ИДК'"),
    Cidr(77, 235, 96, 0, 19, "'ИДК'"),
    Cidr(62, 221, 64, 0, 18, "'ИДК'"),
    Cidr(95, 153, 64, 0, 18, "'ИДК'"),
    Cidr(31, 31, 0, 0, 19, "'ИДК'"),
    Cidr(37, 26, 128, 0, 20, "'ИДК'"),
    Cidr(89, 187, 32, 0, 19, "'Мониторинг'"),
    Cidr(94, 103, 0, 0, 20, "'Мониторинг'"),
    Cidr(91, 211, 200, 0, 22, "'Специалист'"),
    Cidr(194, 28, 112, 0, 22, "'Специалист'"),
    Cidr(84, 234, 48, 0, 20, "'Линк-Сервис'"),
};

// Top-level domains. Keys are unique, so the first row with a key is its only one.
constexpr FlagDomainRow kDomainRows[] = {
    {{"ru"}, 1, "Россия"},
    {{"by"}, 2, "Беларусия"},
    {{"ua"}, 3, "Украина"},
    {{"md"}, 4, "Молдавия"},
    {{"com", "net", "info", "biz"}, 7, ""},
    {{"ae"}, 5, "Объединённые Арабские Эмираты"},
    {{"eu"}, 6, "Европа"},
    {{"gov", "mil", "us"}, 7, "Америка"},
    {{"af"}, 8, "Афганистан"},
    {{"al"}, 9, "Албания"},
    {{"am"}, 10, "Армения"},
    {{"an", "nl"}, 11, "Нидерланды"},
    {{"ao"}, 12, "Ангола"},
    {{"aq"}, 13, "Антарктика"},
    {{"ar"}, 14, "Аргентина"},
    {{"as"}, 7, "Американские Острова Самоа"},
    {{"at"}, 15, "Австрия"},
    {{"au"}, 16, "Австралия"},
    {{"az"}, 17, "Азербайджан"},
    {{"ba"}, 18, "Босния и Герцеговина"},
    {{"be"}, 19, "Бельгия"},
    {{"bg"}, 20, "Болгария"},
    {{"bm"}, 21, "Бермуды"},
    {{"br"}, 22, "Бразилия"},
    {{"ca"}, 23, "Канада"},
    {{"cf"}, 24, "Центральноафриканская Республика"},
    {{"ch"}, 25, "Швейцария"},
    {{"cl"}, 26, "Чили"},
    {{"cm"}, 27, "Камерун"},
    {{"cn"}, 28, "Китай"},
    {{"co"}, 29, "Колумбия"},
    {{"cu"}, 30, "Куба"},
    {{"cy"}, 31, "Кипр"},
    {{"cz"}, 32, "Чешская Республика"},
    {{"de"}, 33, "Германия"},
    {{"dk"}, 34, "Дания"},
    {{"dm", "do"}, 35, "Доминиканская республика"},
    {{"dz"}, 36, "Алжир"},
    {{"ec"}, 37, "Эквадор"},
    {{"ee"}, 38, "Эстония"},
    {{"eg"}, 39, "Египет"},
    {{"eh"}, 40, "Западная Пустыня Сахара"},
    {{"es"}, 41, "Испания"},
    {{"fi"}, 42, "Финляндия"},
    {{"fr"}, 43, "Франция"},
    {{"gb", "uk"}, 44, "Великобритания"},
    {{"ge", "gs"}, 45, "Грузия"},
    {{"gf"}, 43, "Французская Гвиана"},
    {{"gi"}, 46, "Гибралтар"},
    {{"gl"}, 47, "Остров 'Гренландия'"},
    {{"gm"}, 48, "Гамбия"},
    {{"gn"}, 49, "Гвинея"},
    {{"gq"}, 50, "Экваториальная Гвинея"},
    {{"gr"}, 51, "Греция"},
    {{"hk"}, 52, "Гонконг"},
    {{"hn"}, 53, "Гондурас"},
    {{"hr"}, 54, "Хорватия"},
    {{"ht"}, 55, "Гаити"},
    {{"hu"}, 56, "Венгрия"},
    {{"id"}, 57, "Индонезия"},
    {{"ie"}, 58, "Ирландия"},
    {{"il"}, 59, "Израиль"},
    {{"in"}, 60, "Индия"},
    {{"io"}, 44, "Британская Территория Индийскего Океана"},
    {{"iq"}, 61, "Ирак"},
    {{"ir"}, 62, "Иран"},
    {{"is"}, 63, "Исландия"},
    {{"it"}, 64, "Италия"},
    {{"je"}, 65, "Свитер (Британия)"},
    {{"jm"}, 66, "Ямайка"},
    {{"jo"}, 67, "Иордания"},
    {{"jp"}, 68, "Япония"},
    {{"ke"}, 69, "Кения"},
    {{"kg"}, 70, "Кыргызстан"},
    {{"kh"}, 71, "Камбоджа (Кампучия)"},
    {{"kp"}, 72, "Корея, Демократическая Народная Республика"},
    {{"kr"}, 73, "Корея, Республика"},
    {{"kw"}, 74, "Кувейт"},
    {{"ky"}, 75, "Каймановы Острова"},
    {{"kz"}, 76, "Казахстан"},
    {{"lb"}, 77, "Ливан"},
    {{"lc"}, 64, "Санта Лючиа (Италия)"},
    {{"lt"}, 78, "Литва"},
    {{"lu"}, 79, "Люксембург"},
    {{"lv"}, 80, "Латвия"},
    {{"ly"}, 81, "Ливийско Арабская Джамахирия"},
    {{"mg"}, 82, "Мадагаскар"},
    {{"mn"}, 83, "Монголия"},
    {{"mt"}, 84, "Мальта"},
    {{"mv"}, 85, "Мальдивы"},
    {{"mx"}, 86, "Мексика"},
    {{"my"}, 87, "Малайзия"},
    {{"no"}, 88, "Норвегия"},
    {{"nz"}, 89, "Новая Зеландия"},
    {{"pf"}, 43, "Французская Полинезия"},
    {{"pl"}, 90, "Польша"},
    {{"pt"}, 91, "Португалия"},
    {{"ro"}, 92, "Румыния"},
    {{"se"}, 93, "Швеция"},
    {{"sk"}, 94, "Словакия"},
    {{"su"}, 95, "СССР"},
    {{"sv"}, 7, "Сальвадор (Центральная Америка)"},
    {{"tc", "tr"}, 96, "Турция"},
    {{"tf"}, 43, "Французские Южные Территории"},
    {{"tj"}, 97, "Таджикистан"},
    {{"tm"}, 98, "Туркмения"},
    {{"tw"}, 99, "Tайвань"},
    {{"um"}, 7, "Младший Соединенных Штатов Отдаленные Острова"},
    {{"uz"}, 100, "Узбекистан"},
    {{"va"}, 101, "Ватикан"},
    {{"vg"}, 44, "Девственные Британские Острова"},
    {{"vi"}, 7, "Девственные Острова США"},
    {{"vn"}, 102, "Вьетнам"},
    {{"yu"}, 103, "Югославия"},
    {{"za"}, 104, "Южная Африка"},
    {{"ac"}, FlagNone, "Асценовы Острова"},
    {{"ad"}, FlagNone, "Андорра"},
    {{"ag"}, FlagNone, "Антигуа"},
    {{"ai"}, FlagNone, "Ангуилла"},
    {{"aw"}, FlagNone, "Аруба"},
    {{"bb"}, FlagNone, "Барбадос"},
    {{"bd"}, FlagNone, "Бангладеш"},
    {{"bf"}, FlagNone, "Буркина Фасо"},
    {{"bh"}, FlagNone, "Бахрейн"},
    {{"bi"}, FlagNone, "Бурунди"},
    {{"bj"}, FlagNone, "Бенин"},
    {{"bn"}, FlagNone, "Бруней"},
    {{"bo"}, FlagNone, "Боливия"},
    {{"bs"}, FlagNone, "Багамы"},
    {{"bt"}, FlagNone, "Бутан"},
    {{"bv"}, FlagNone, "Боувет"},
    {{"bw"}, FlagNone, "Ботсвана"},
    {{"bz"}, FlagNone, "Белиз"},
    {{"cc"}, FlagNone, "Кокосовы (Килин) Острова"},
    {{"cd"}, FlagNone, "Конго, Демократическая республика (прежний Заир)"},
    {{"cg"}, FlagNone, "Конго"},
    {{"ci"}, FlagNone, "Кот-д’Ивуар (Берег Слоновой Кости)"},
    {{"ck"}, FlagNone, "Острова Кука"},
    {{"cr"}, FlagNone, "Коста-Рика"},
    {{"cv"}, FlagNone, "Мыс Верде"},
    {{"cx"}, FlagNone, "Рождественский Остров"},
    {{"dj"}, FlagNone, "Джибути"},
    {{"er"}, FlagNone, "Эритрея"},
    {{"et"}, FlagNone, "Эфиопия"},
    {{"fj"}, FlagNone, "Фиджи"},
    {{"fk"}, FlagNone, "Острова Фолклендов"},
    {{"fm"}, FlagNone, "Микронезия"},
    {{"fo"}, FlagNone, "Острова Фароэ"},
    {{"ga"}, FlagNone, "Габон"},
    {{"gd"}, FlagNone, "Гренада"},
    {{"gg"}, FlagNone, "Гернси"},
    {{"gh"}, FlagNone, "Гана"},
    {{"gp"}, FlagNone, "Остров Гваделупа"},
    {{"gt"}, FlagNone, "Гватемала"},
    {{"gu"}, FlagNone, "Гуам"},
    {{"gw"}, FlagNone, "Гвинея-Бисау"},
    {{"gy"}, FlagNone, "Гайана"},
    {{"hm"}, FlagNone, "Острова Макдональда (необитаемые)"},
    {{"im"}, FlagNone, "Остров Человека"},
    {{"ki"}, FlagNone, "Кирибати"},
    {{"km"}, FlagNone, "Коморос"},
    {{"kn"}, FlagNone, "Сант Киттис и Невис"},
    {{"li"}, FlagNone, "Лихтенштейн"},
    {{"lk"}, FlagNone, "Шри-Ланка"},
    {{"lr"}, FlagNone, "Либерия"},
    {{"ls"}, FlagNone, "Лесото"},
    {{"ma"}, FlagNone, "Марокко"},
    {{"mc"}, FlagNone, "Монако"},
    {{"mh"}, FlagNone, "Маршаловы Острова"},
    {{"mk"}, FlagNone, "Македония"},
    {{"ml"}, FlagNone, "Мали"},
    {{"mm"}, FlagNone, "Мианмар"},
    {{"mo"}, FlagNone, "Макао"},
    {{"mp"}, FlagNone, "Северные Марианские острова"},
    {{"mq"}, FlagNone, "Мартиника"},
    {{"mr"}, FlagNone, "Мавритания"},
    {{"ms"}, FlagNone, "Монтсерра"},
    {{"mu"}, FlagNone, "Маврикий"},
    {{"mw"}, FlagNone, "Малави"},
    {{"mz"}, FlagNone, "Мозамбик"},
    {{"na"}, FlagNone, "Намибия"},
    {{"nc"}, FlagNone, "Новая Каледония"},
    {{"ne"}, FlagNone, "Нигер"},
    {{"nf"}, FlagNone, "Норфолкский Остров"},
    {{"ng"}, FlagNone, "Нигерия"},
    {{"ni"}, FlagNone, "Никарагуа"},
    {{"np"}, FlagNone, "Непал"},
    {{"nr"}, FlagNone, "Науру"},
    {{"nu"}, FlagNone, "Ниуве"},
    {{"om"}, FlagNone, "Оман"},
    {{"pa"}, FlagNone, "Панама"},
    {{"pe"}, FlagNone, "Перу"},
    {{"pg"}, FlagNone, "Папуа Новая Гвинея"},
    {{"ph"}, FlagNone, "Филиппины"},
    {{"pk"}, FlagNone, "Пакистан"},
    {{"pm"}, FlagNone, "Сант Пьер"},
    {{"pn"}, FlagNone, "Питкаирн"},
    {{"pr"}, FlagNone, "Пуэрто-Рико"},
    {{"ps"}, FlagNone, "Палестина"},
    {{"pw"}, FlagNone, "Палау"},
    {{"py"}, FlagNone, "Парагвай"},
    {{"qa"}, FlagNone, "Катар"},
    {{"re"}, FlagNone, "Воссоединение"},
    {{"rw"}, FlagNone, "Руанда"},
    {{"sa"}, FlagNone, "Саудовская Аравия"},
    {{"sb"}, FlagNone, "Соломон Исландс"},
    {{"sc"}, FlagNone, "Сейчелес"},
    {{"sd"}, FlagNone, "Судан"},
    {{"sg"}, FlagNone, "Сингапур"},
    {{"sh"}, FlagNone, "Cвятая Элена"},
    {{"si"}, FlagNone, "Словения"},
    {{"sj"}, FlagNone, "Сальвабард"},
    {{"sl"}, FlagNone, "Сьерра-Леоне (Западная Африка)"},
    {{"sm"}, FlagNone, "Сан-Марино"},
    {{"sn"}, FlagNone, "Сенегал"},
    {{"so"}, FlagNone, "Сомали"},
    {{"sr"}, FlagNone, "Суринам"},
    {{"st"}, FlagNone, "Сао Том"},
    {{"sy"}, FlagNone, "Сирийская Арабская Республика"},
    {{"sz"}, FlagNone, "Свазиленд"},
    {{"td"}, FlagNone, "Чад"},
    {{"tg"}, FlagNone, "Того"},
    {{"th"}, FlagNone, "Таиланд"},
    {{"tk"}, FlagNone, "Токелао"},
    {{"tn"}, FlagNone, "Тунис"},
    {{"to"}, FlagNone, "Тонга"},
    {{"tp"}, FlagNone, "Восточный Тимур"},
    {{"tt"}, FlagNone, "Тринидад и Тобаго"},
    {{"tv"}, FlagNone, "Тувалу"},
    {{"tz"}, FlagNone, "Танзания"},
    {{"ug"}, FlagNone, "Уганда"},
    {{"uy"}, FlagNone, "Уругвай"},
    {{"vc"}, FlagNone, "Святой Винсент"},
    {{"vu"}, FlagNone, "Вануату"},
    {{"wf"}, FlagNone, "Валлис и Футуновы Острова"},
    {{"ws"}, FlagNone, "Острова Самоа"},
    {{"ye"}, FlagNone, "Йемен"},
    {{"yt"}, FlagNone, "Майот"},
    {{"zm"}, FlagNone, "Замбия"},
    {{"zw"}, FlagNone, "Зимбабве"},
    {{"ve"}, FlagRawImage0, "Венесуэла"},
};

// The text after the last "." in ASCII lower case; empty without a dot.
std::string DomainKey(std::string_view host) {
  // "Host.Example.RU" gives "ru". A name that ends with a dot gives an empty key, just like one
  // without a dot.
  const size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string key(host.substr(dot + 1));
  // Only A to Z are changed, by hand, so the result does not depend on the locale; the table keys
  // are lower case.
  for (char& ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return key;
}

// Compares the key with every key of every row, since one row may serve several domains, such as
// "gb" and "uk". Empty keys are passed over so that unused places in a row can never match. The
// returned pointer refers to the constant table and stays valid for the whole run; nullptr means
// that the domain is not listed.
const FlagDomainRow* FindRow(std::string_view key) {
  for (const FlagDomainRow& row : kDomainRows)
    for (std::string_view k : row.Keys)
      if (!k.empty() && k == key) return &row;
  return nullptr;
}

// Translates a flag number from the tables into an image index, with -1 for no image. A number
// outside the slots and a slot that has not been loaded both give -1, so callers need not tell
// them apart.
int32_t FlagImage(int16_t flag) {
  // This value bypasses FlagIcons and gives image 0 whatever has been published.
  if (flag == FlagRawImage0) return 0;
  if (flag < 0 || flag >= FlagIconSlots) return -1;
  return FlagIcons[flag].load(std::memory_order_acquire);
}

}  // namespace

// Copies at most FlagIconSlots indexes; with a smaller count the remaining slots keep their
// values. Each slot is stored on its own, so a reader running at the same time may find some slots
// new and others old. The release store pairs with the acquire load in FlagImage, so whoever sees
// an index also sees the work done before it was published.
void FlagIcon_Publish(const int32_t* indexes, int count) {
  for (int i = 0; i < count && i < FlagIconSlots; ++i)
    FlagIcons[i].store(indexes[i], std::memory_order_release);
}

void FlagIcon_LoadStore(void (*load)(int32_t* indexes, int count)) {
  std::array<int32_t, FlagIconsInStore> indexes;
  // An index that the loader does not write stays -1 and counts as not loaded.
  indexes.fill(-1);
  // The callback is called without a check, so it must not be null. It fills a local array, and
  // readers see nothing until it has returned.
  load(indexes.data(), FlagIconsInStore);
  FlagIcon_Publish(indexes.data(), FlagIconsInStore);
}

void FlagIcon_Reset() {
  // Relaxed order is enough because -1 refers to no image data that a reader would have to see.
  for (auto& e : FlagIcons) e.store(-1, std::memory_order_relaxed);
}

uint32_t FlagIcon_IpToNumber(int32_t ipNumber) {
  // The value is made unsigned first: with a last octet of 128 or more it is negative, and a right
  // shift would bring in one bits.
  const uint32_t v = static_cast<uint32_t>(ipNumber);
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Fills FlagIcon and Country from IpNumber and HostName. The stored image index is the one valid
// at the time of the call; icons published later do not change a record that is already
// classified.
void FlagIcon_Classify(HostInfo& info) {
  const std::string key = DomainKey(info.HostName);
  // Both results are cleared first, so a reused record cannot keep the answer for an earlier host.
  info.FlagIcon = -1;
  info.Country.clear();
  // Zero stands for no address here, and only the host name is then used.
  if (info.IpNumber != 0) {
    const uint32_t n = FlagIcon_IpToNumber(info.IpNumber);
    for (const FlagProviderRange& r : kProviderRanges) {
      if (n >= r.First && n <= r.Last) {
        info.FlagIcon = FlagImage(0);
        info.Country = r.Country;
        return;
      }
    }
  }
  if (key.empty()) return;
  if (const FlagDomainRow* row = FindRow(key)) {
    // Image and text are independent: "com" has an image but an empty country, while other rows
    // have a country and FlagNone.
    info.FlagIcon = FlagImage(row->Flag);
    info.Country = row->Country;
  } else {
    info.Country = "????";
  }
}

// Both functions return views of the constant tables without copying, so the spans stay valid for
// the whole run.
std::span<const FlagDomainRow> FlagIcon_DomainTable() { return kDomainRows; }
std::span<const FlagProviderRange> FlagIcon_ProviderRanges() { return kProviderRanges; }
